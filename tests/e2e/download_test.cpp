/*
 * Tests file downloads from a running server. SetUp writes a space database that names only space
 * 17 and fills that space's directory with files of known content. Each test starts the server and
 * fetches files with GET, mostly through the download helper. Ranges can be set by the Seek-Pos
 * and Maximum-Length headers or by query parameters, and the tests check the lengths, bodies and
 * headers of the replies. The other cases cover content types, not-found replies that close the
 * connection, paths that try to leave the space, and a whole file fetched by curl.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <string>

using ::testing::HasSubstr;
using namespace serving;

namespace {

/* Bytes whose position can be read off: byte i is 'a' + i % 26. */
std::string pattern(size_t size) {
    // Every byte of a slice can be checked against its offset: in pattern(120), offset 100 is 3 ×
    // 26 + 22, so that slice starts with 'a' + 22 = 'w'.
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (char)('a' + i % 26);
    return bytes;
}

// The docs and dir.d directories are made before any file is written into them, and large.bin,
// small.txt and docs/big.dat differ in size so that clamping can be seen.
class DownloadTest : public MerqServer {
protected:
    void SetUp() override {
        MerqServer::SetUp();
        writeFile(dataDir() + "/space-db", spaceDatabase({17}));
        std::filesystem::create_directories(dataDir() + "/17/docs");
        std::filesystem::create_directories(dataDir() + "/17/dir.d");
        writeFile(spaceFile("small.txt"), pattern(120));
        writeFile(spaceFile("large.bin"), pattern(1000));
        writeFile(spaceFile("photo.JPG"), "jpeg");
        writeFile(spaceFile("README"), "read me");
        writeFile(spaceFile("dir.d/plain"), "plain");
        writeFile(spaceFile("docs/big.dat"), pattern(200000));
    }

    std::string spaceFile(const std::string &name) const { return dataDir() + "/17/" + name; }

    // The name may carry a query string after the file name. EXPECT is used rather than ASSERT, so
    // a failed request returns an empty reply and the loop of cases goes on.
    HttpReply download(HttpClient *client, const std::string &name, const std::string &headers = "") {
        HttpReply reply;
        EXPECT_TRUE(client->request(get(PREFIX + "17/" + name, headers), &reply))
            << name << ": " << client->error();
        return reply;
    }
};

TEST_F(DownloadTest, RangesFollowSeekPosAndMaximumLength) {
    ASSERT_TRUE(start());
    // length is the file size expected in P1Length, and from/count is the slice the body must
    // equal. For small.txt with Seek-Pos 100 and Maximum-Length 50, only 120 − 100 = 20 bytes
    // remain. A seek past the end, even one beyond 64 bits, gives an empty body at 1000 rather
    // than an error. Query parameters win over the headers: with ?SeekPos=100 the read starts at
    // 100, not 10. In "?seekpos=20&SeekPos" the lowercase name takes effect and the bare SeekPos
    // changes nothing, while the Maximum-Length header of 3 still applies.
    const struct {
        std::string name;
        std::string headers;
        std::string query;
        size_t length;
        size_t from;
        size_t count;
    } cases[] = {
        {"small.txt", "", "", 120, 0, 120},
        {"small.txt", "Seek-Pos: 100\r\nMaximum-Length: 50\r\n", "", 120, 100, 20},
        {"large.bin", "Seek-Pos: 100\r\nMaximum-Length: 50\r\n", "", 1000, 100, 50},
        {"large.bin", "Seek-Pos: 5000\r\n", "", 1000, 1000, 0},
        {"large.bin", "Maximum-Length: 0\r\n", "", 1000, 0, 0},
        {"large.bin", "Seek-Pos: 999\r\n", "", 1000, 999, 1},
        {"large.bin", "Seek-Pos: 99999999999999999999999\r\n", "", 1000, 1000, 0},
        {"large.bin", "Seek-Pos: 10\r\n", "?SeekPos=100&MaximumLength=5", 1000, 100, 5},
        {"large.bin", "Seek-Pos: 10\r\nMaximum-Length: 3\r\n", "?seekpos=20&SeekPos", 1000, 20, 3},
        {"docs/big.dat", "Seek-Pos: 1\r\n", "", 200000, 1, 199999},
    };
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    // All cases share one connection, so every reply must keep it alive for the next case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name + c.query + " " + c.headers);
        HttpReply reply = download(&client, c.name + c.query, c.headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("P1Length"), std::to_string(c.length));
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.count));
        // For count 0 the expected slice is substr(1000, 0) of a 1000-byte pattern, which is the
        // empty string.
        EXPECT_EQ(reply.body, pattern(c.length).substr(c.from, c.count));
        EXPECT_EQ(reply.header("Pragma"), "no-cache");
        EXPECT_EQ(reply.header("Connection"), "Keep-Alive");
    }
}

// The extension is matched without regard to case (JPG gives image/jpeg). A name without an
// extension, even one inside a directory whose name has a dot, gets text/html.
TEST_F(DownloadTest, TheContentTypeFollowsTheExtension) {
    ASSERT_TRUE(start());
    const struct {
        std::string name;
        std::string type;
    } cases[] = {
        {"photo.JPG", "image/jpeg"},
        {"small.txt", "text/plain"},
        {"README", "text/html"},
        {"dir.d/plain", "text/html"},
    };
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    for (const auto &c : cases) {
        HttpReply reply = download(&client, c.name);
        EXPECT_EQ(reply.status, 200) << c.name;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.name;
    }
}

TEST_F(DownloadTest, AMissingFileOrADirectoryIsNotFound) {
    ASSERT_TRUE(start());
    // Each name gets its own connection because every 404 closes it. "small.txt/x" treats a plain
    // file as a directory, and the message echoes the path from the space ID onwards.
    for (const std::string name : {"missing.txt", "docs", "docs/", "small.txt/x"}) {
        HttpClient client(port());
        ASSERT_TRUE(client.connect());
        HttpReply reply = download(&client, name);
        EXPECT_EQ(reply.status, 404) << name;
        std::string path = "17/" + name;
        EXPECT_EQ(reply.body,
                  "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head><title>404 Not "
                  "Found</title></head><body><h1>Not Found</h1><p>File not found: " +
                      path + "</p></body></html>")
            << name;
        EXPECT_EQ(reply.header("Connection"), "close");
        EXPECT_TRUE(client.waitClosedByPeer());
    }
}

TEST_F(DownloadTest, PathsStayInsideTheSpace) {
    // The target file lies outside space 17's directory. Segments with ".." and backslashes are
    // refused with 403, percent-encoded dots end in 404, and a slash before the space ID is
    // refused with 403.
    writeFile(dir() + "/secret", "secret");
    ASSERT_TRUE(start());
    const struct {
        std::string uri;
        int status;
    } cases[] = {
        {PREFIX + "17/../../secret", 403},         {PREFIX + "17/docs\\..\\..\\..\\secret", 403},
        {PREFIX + "17/%2e%2e/%2e%2e/secret", 404}, {PREFIX + "17//..//secret", 403},
        {PREFIX + "/17/small.txt", 403},
    };
    for (const auto &c : cases) {
        HttpClient client(port());
        ASSERT_TRUE(client.connect());
        HttpReply reply;
        ASSERT_TRUE(client.request(get(c.uri), &reply)) << c.uri;
        EXPECT_EQ(reply.status, c.status) << c.uri;
        EXPECT_THAT(reply.body, ::testing::Not(HasSubstr("secret\n"))) << c.uri;
    }
}

// With -f, curl exits non-zero on an HTTP error status, so system() returns 0 only when the whole
// transfer succeeded.
TEST_F(DownloadTest, CurlDownloadsTheWholeFile) {
    ASSERT_TRUE(start());
    std::string target = dir() + "/fetched";
    std::string command = "curl -sS -f -o " + target + " http://127.0.0.1:" + std::to_string(port()) +
                          PREFIX + "17/docs/big.dat";
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(readFile(target), pattern(200000));
}

} // namespace
