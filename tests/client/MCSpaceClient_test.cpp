/*
 * The space client against a model of the server (one space, one file): the
 * key-code chain is checked with OpenSSL's MD5, uploads and downloads change
 * and read the model's file, and MD5 checks can be scripted to answer with the
 * time-out reply or a mismatch, which the real server gives only under load or
 * after a file was rewritten.
 */
#include "CSHTTPStream.h"
#include "MCErrors.h"
#include "MCSpaceClient.h"
#include "TestContext.h"
#include "client/FakeServer.h"
#include "dodaz/TempDirectory.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <deque>
#include <string>

namespace {

const char KEY_TEXT[] = "0123456789ABCDEF";

std::string md5Text(const std::string &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    char text[2 * EVP_MAX_MD_SIZE + 1];
    cs_bin_to_hex(text, digest, length);
    return text;
}

std::string hexText(uint64_t value) {
    char text[17];
    snprintf(text, sizeof(text), "%016llX", (unsigned long long)value);
    return text;
}

class SpaceModel {
public:
    std::string file;
    bool exists = false;
    std::deque<int> checks;     /* scripted answers to MD5 checks: -6, -2, or 0 (compare for real) */
    uint64_t md5Offset = 0;     /* reported by a scripted time-out */
    bool closeSilently = false; /* downloads close the connection without saying so */
    int badCodes = 0;

    FakeReply handle(const FakeRequest &request) {
        if (request.method == "GET")
            return download(request);
        if (request.method == "POST" && request.body == "LOGIN")
            return login();
        if (!checkCode(request))
            return reply(403, "Forbidden", errorDocument(403, "Forbidden", -25012, "Access Denied: bad code"),
                         false);
        if (request.method == "PUT")
            return upload(request);
        return command(request);
    }

private:
    FakeReply reply(int status, const std::string &reason, const std::string &body, bool withCode,
                    std::vector<std::string> headers = {}) {
        if (withCode) {
            myCode = myCode * 0x9E3779B97F4A7C15ull + 0x100;
            headers.push_back("P1NextCode: " + hexText(myCode));
        }
        headers.push_back("Connection: close");
        FakeReply result;
        result.bytes = httpReply(status, reason, headers, body);
        result.close = true;
        return result;
    }

    FakeReply login() {
        myHaveSession = true;
        return reply(200, "OK", htmlPage(200, "OK", "Login OK"), true,
                     {"P1Session: 42", "P1Version: 1.0.044"});
    }

    /* The answer as the protocol defines it, computed with OpenSSL's MD5. */
    bool checkCode(const FakeRequest &request) {
        uint8_t key[8];
        cs_hex_to_bin(key, sizeof(key), KEY_TEXT, 16);
        std::string mixed(8, '\0');
        for (int i = 0; i < 8; i++) {
            uint8_t b = (uint8_t)(myCode >> (8 * (7 - i))) ^ key[i];
            mixed[i] = (char)(b ? b : 1);
        }
        bool ok = myHaveSession && request.header("p1session") == "42" &&
                  request.header("p1keycode") == md5Text(mixed);
        if (!ok)
            badCodes++;
        return ok;
    }

    FakeReply download(const FakeRequest &request) {
        if (!exists)
            return reply(404, "Not Found", htmlPage(404, "Not Found", "File not found: 5/f"), false);
        uint64_t seek = request.has("seek-pos") ? std::stoull(request.header("seek-pos")) : 0;
        uint64_t maximum =
            request.has("maximum-length") ? std::stoull(request.header("maximum-length")) : file.size();
        seek = std::min<uint64_t>(seek, file.size());
        std::string part = file.substr(seek, std::min<uint64_t>(maximum, file.size() - seek));
        FakeReply result;
        result.bytes = httpReply(
            200, "OK", {"P1Length: " + std::to_string(file.size()), "Connection: Keep-Alive"}, part);
        result.close = closeSilently;
        return result;
    }

    FakeReply upload(const FakeRequest &request) {
        std::string seek = request.header("seek-pos");
        if (!request.has("seek-pos")) {
            file = request.body;
        } else if (seek == "EOF") {
            file += request.body;
        } else {
            uint64_t at = std::stoull(seek);
            if (file.size() < at + request.body.size())
                file.resize(at + request.body.size());
            file.replace(at, request.body.size(), request.body);
        }
        exists = true;
        if (request.has("p1md5check")) {
            int answer = 0;
            if (!checks.empty()) {
                answer = checks.front();
                checks.pop_front();
            }
            if (answer == -6)
                return reply(100, "Continue",
                             errorDocument(100, "Continue", -6, "MD5 check timeout",
                                           "<md5offset>" + std::to_string(md5Offset) +
                                               "</md5offset><filelength>" + std::to_string(file.size()) +
                                               "</filelength>"),
                             true);
            if (answer == -2 || md5Text(file) != request.header("p1md5check"))
                return reply(
                    417, "Expectation Failed",
                    errorDocument(417, "Expectation Failed", -2, "MD5 check failed: server: X, client: Y"),
                    false);
        }
        return reply(201, "Created", htmlPage(201, "Created", "Put OK"), true);
    }

    FakeReply command(const FakeRequest &request) {
        const std::string &body = request.body;
        if (body == "REMOVE") {
            bool was = exists;
            exists = false;
            file.clear();
            return reply(200, "OK", htmlPage(200, "OK", was ? "Removed OK" : "Already removed"), true);
        }
        if (body.rfind("RENAME", 0) == 0)
            return reply(200, "OK", htmlPage(200, "OK", exists ? "Renamed OK" : "Already renamed"), true);
        if (body == "DELETE")
            return reply(200, "OK", htmlPage(200, "OK", "Delete OK"), true);
        return reply(400, "Bad Request",
                     errorDocument(400, "Bad Request", -25014, "POST data does not contain valid request"),
                     false);
    }

    uint64_t myCode = 0x0123456789ABCDEFull;
    bool myHaveSession = false;
};

class MCSpaceClientTest : public TempDirectory {
protected:
    void SetUp() override {
        TempDirectory::SetUp();
        server = std::make_unique<FakeServer>(
            [this](const FakeRequest &request) { return model.handle(request); });
        std::string url =
            "bvp://5:" + std::string(KEY_TEXT) + "@127.0.0.1:" + std::to_string(server->port()) + "/repo1/";
        client.reset(MCSpaceClient::newClient(url.c_str()));
        client->setTimeout(10000);
        options.pieceSize = 4;
    }
    void TearDown() override {
        client.reset();
        server.reset();
        TempDirectory::TearDown();
    }

    /* The requests the server saw, as "METHOD Seek-Pos body-length" lines (LOGIN, GET and PUT only). */
    std::vector<std::string> trace() {
        std::vector<std::string> lines;
        for (const FakeRequest &request : server->requests()) {
            std::string line = request.method;
            if (request.method == "POST") {
                line += " " + request.body.substr(0, request.body.find('\r'));
            } else {
                line += request.has("seek-pos") ? " @" + request.header("seek-pos") : " @-";
                if (request.method == "GET")
                    line += " max " + request.header("maximum-length");
                else
                    line += " " + std::to_string(request.body.size()) +
                            (request.has("p1md5check") ? " check" : "");
            }
            lines.push_back(line);
        }
        return lines;
    }

    int32_t put(const std::string &content, MCTransferResult *result) {
        writeFile("local", content);
        return errorOf([&] { client->put(at("local").c_str(), "f", options, result); });
    }

    SpaceModel model;
    std::unique_ptr<FakeServer> server;
    CSRef<MCSpaceClient> client;
    MCTransferOptions options;
};

using Lines = std::vector<std::string>;

TEST_F(MCSpaceClientTest, PutSendsTheWholeFilesDigestWithTheLastPiece) {
    MCTransferResult result;
    ASSERT_EQ(put("abcdefghij", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "POST LOGIN", "PUT @- 4", "PUT @4 4", "PUT @8 2 check"}));
    EXPECT_EQ(model.file, "abcdefghij");
    EXPECT_EQ(server->requests().back().header("p1md5check"), md5Text("abcdefghij"));
    EXPECT_EQ(model.badCodes, 0);
    EXPECT_EQ(result.length, 10u);
    EXPECT_EQ(result.moved, 10u);
    EXPECT_EQ(result.resumedAt, 0u);
    EXPECT_EQ(result.checks, 1u);
    EXPECT_STREQ(result.md5, md5Text("abcdefghij").c_str());
}

TEST_F(MCSpaceClientTest, WithoutVerificationNoCheckIsSent) {
    options.verify = false;
    MCTransferResult result;
    ASSERT_EQ(put("abcdefghij", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "POST LOGIN", "PUT @- 4", "PUT @4 4", "PUT @8 2"}));
    EXPECT_EQ(model.file, "abcdefghij");
    EXPECT_EQ(result.checks, 0u);
    EXPECT_STREQ(result.md5, "");
}

TEST_F(MCSpaceClientTest, EmptyFileIsCutOnTheServerAndVerified) {
    model.file = "old content";
    model.exists = true;
    MCTransferResult result;
    ASSERT_EQ(put("", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "POST LOGIN", "PUT @- 0 check"}));
    EXPECT_EQ(result.checks, 1u);
    EXPECT_EQ(model.file, "");
}

TEST_F(MCSpaceClientTest, TimeOutRepliesAreFollowedUntilTheCheckEnds) {
    model.checks = {-6, -6, -2, 0};
    MCTransferResult result;
    ASSERT_EQ(put("abcdefgh", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(result.checks, 4u);
    EXPECT_EQ(result.resends, 0u);
    EXPECT_EQ(model.badCodes, 0);
    /* The mismatch reply carries no next code: the client logs in again before the last check. */
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "POST LOGIN", "PUT @- 4", "PUT @4 4 check", "PUT @8 0 check",
                              "PUT @8 0 check", "POST LOGIN", "PUT @8 0 check"}));
    EXPECT_EQ(model.file, "abcdefgh");
}

TEST_F(MCSpaceClientTest, APersistentMismatchSendsTheWholeFileAgain) {
    model.checks = {-2, -2, 0};
    MCTransferResult result;
    ASSERT_EQ(put("abcdef", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(result.resends, 1u);
    EXPECT_EQ(result.moved, 12u);
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "POST LOGIN", "PUT @- 4", "PUT @4 2 check", "POST LOGIN",
                              "PUT @6 0 check", "POST LOGIN", "PUT @- 4", "PUT @4 2 check"}));
}

TEST_F(MCSpaceClientTest, AMismatchAfterTheResendIsAnError) {
    model.checks = {-2, -2, -2, -2};
    MCTransferResult result;
    EXPECT_EQ(put("abcdef", &result), MC_ERR_VERIFY);
}

TEST_F(MCSpaceClientTest, ChecksThatStopProgressingAreGivenUp) {
    model.checks.assign(MCSpaceClient::MAX_STALLED_CHECKS + 5, -6);
    model.md5Offset = 3;
    MCTransferResult result;
    EXPECT_EQ(put("abcdef", &result), MC_ERR_STALLED);
    EXPECT_EQ(result.checks, MCSpaceClient::MAX_STALLED_CHECKS + 1);
}

TEST_F(MCSpaceClientTest, PutResumesAfterTheRemotePrefix) {
    model.file = "abcdef";
    model.exists = true;
    MCTransferResult result;
    ASSERT_EQ(put("abcdefghij", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "GET @- max 6", "POST LOGIN", "PUT @6 4 check"}));
    EXPECT_EQ(model.file, "abcdefghij");
    EXPECT_EQ(result.resumedAt, 6u);
    EXPECT_EQ(result.moved, 4u);
}

TEST_F(MCSpaceClientTest, AFileTheServerAlreadyHoldsWholeIsOnlyChecked) {
    model.file = "abcdefghij";
    model.exists = true;
    MCTransferResult result;
    ASSERT_EQ(put("abcdefghij", &result), 0) << CSException::current().getMessage();
    EXPECT_EQ(trace(), Lines({"GET @- max 0", "GET @- max 10", "POST LOGIN", "PUT @10 0 check"}));
    EXPECT_EQ(result.moved, 0u);
    EXPECT_EQ(result.checks, 1u);
    EXPECT_STREQ(result.md5, md5Text("abcdefghij").c_str());
}

/* The checked piece is read twice (hashed, then sent), so one larger than the limit is split. */
TEST_F(MCSpaceClientTest, ALargeLastPieceIsSplitSoTheCheckedOneStaysSmall) {
    const uint64_t limit = MCSpaceClient::CHECKED_PIECE_LIMIT;
    const struct {
        uint64_t pieceSize;
        uint64_t length;
        Lines puts;
    } cases[] = {
        {0, 10, {"PUT @- 10 check"}},
        {0, limit, {"PUT @- " + std::to_string(limit) + " check"}},
        {0, limit + 3, {"PUT @- 3", "PUT @3 " + std::to_string(limit) + " check"}},
        {2 * limit,
         2 * limit + limit + 5,
         {"PUT @- " + std::to_string(2 * limit), "PUT @" + std::to_string(2 * limit) + " 5",
          "PUT @" + std::to_string(2 * limit + 5) + " " + std::to_string(limit) + " check"}},
    };
    for (const auto &c : cases) {
        options.pieceSize = c.pieceSize;
        std::string content(c.length, '\0');
        for (size_t i = 0; i < content.size(); i++)
            content[i] = (char)(i * 7 + i / 251);
        size_t before = server->requests().size();
        MCTransferResult result;
        model.exists = false;
        model.file.clear();
        ASSERT_EQ(put(content, &result), 0) << CSException::current().getMessage();
        Lines puts;
        Lines all = trace();
        for (size_t i = before; i < all.size(); i++) {
            if (all[i].rfind("PUT", 0) == 0)
                puts.push_back(all[i]);
        }
        EXPECT_EQ(puts, c.puts) << c.length;
        EXPECT_TRUE(model.file == content) << c.length;
        EXPECT_EQ(result.moved, c.length);
        EXPECT_STREQ(result.md5, md5Text(content).c_str());
    }
}

TEST_F(MCSpaceClientTest, PutStartsOverWhenTheRemotePrefixIsAnotherFile) {
    const struct {
        const char *remote;
        const char *why;
    } cases[] = {{"abcXYZ", "different bytes"}, {"abcdefghijkl", "longer than the local file"}};
    for (const auto &c : cases) {
        model.file = c.remote;
        model.exists = true;
        MCTransferResult result;
        ASSERT_EQ(put("abcdefghij", &result), 0) << CSException::current().getMessage();
        EXPECT_EQ(model.file, "abcdefghij") << c.why;
        EXPECT_EQ(result.resumedAt, 0u) << c.why;
        EXPECT_EQ(result.moved, 10u) << c.why;
    }
}

TEST_F(MCSpaceClientTest, GetResumesAPartialFileAndRenamesItIntoPlace) {
    model.file = "abcdefghij";
    model.exists = true;
    writeFile("copy.part", "abc");
    writeFile("copy", "an older copy");
    MCTransferResult result;
    ASSERT_EQ(errorOf([&] { client->get("f", at("copy").c_str(), options, &result); }), 0)
        << CSException::current().getMessage();
    EXPECT_EQ(readFile("copy"), "abcdefghij");
    EXPECT_FALSE(exists("copy.part"));
    EXPECT_EQ(result.resumedAt, 3u);
    EXPECT_EQ(result.moved, 7u);
    EXPECT_EQ(trace(), Lines({"GET @- max 3", "GET @3 max 4", "GET @7 max 4"}));
}

TEST_F(MCSpaceClientTest, GetStartsOverWhenThePartialFileDiffers) {
    model.file = "abcdefghij";
    model.exists = true;
    writeFile("copy.part", "abX");
    MCTransferResult result;
    ASSERT_EQ(errorOf([&] { client->get("f", at("copy").c_str(), options, &result); }), 0)
        << CSException::current().getMessage();
    EXPECT_EQ(readFile("copy"), "abcdefghij");
    EXPECT_EQ(result.resumedAt, 0u);
}

TEST_F(MCSpaceClientTest, GetIntoADirectoryUsesTheRemoteName) {
    model.file = "data";
    model.exists = true;
    writeFile("dir/keep", "");
    MCTransferResult result;
    ASSERT_EQ(errorOf([&] { client->get("sub/f", at("dir").c_str(), options, &result); }), 0)
        << CSException::current().getMessage();
    EXPECT_EQ(readFile("dir/f"), "data");
}

TEST_F(MCSpaceClientTest, GetOfAMissingFileReportsTheServersPage) {
    MCTransferResult result;
    EXPECT_EQ(errorOf([&] { client->get("f", at("copy").c_str(), options, &result); }), MC_ERR_HTTP);
    EXPECT_STREQ(CSException::current().getMessage(), "HTTP 404 Not Found: File not found: 5/f");
}

TEST_F(MCSpaceClientTest, AKeptAliveConnectionTheServerClosedIsReplacedOnce) {
    model.file = "abc";
    model.exists = true;
    model.closeSilently = true;
    uint64_t length = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(errorOf([&] { client->getRemoteLength("f", &length); }), 0)
            << CSException::current().getMessage();
        EXPECT_EQ(length, 3u);
    }
    EXPECT_EQ(server->connections(), 3);
}

TEST_F(MCSpaceClientTest, CommandsReportWhetherThereWasAnythingToDo) {
    model.file = "x";
    model.exists = true;
    bool done = false;
    ASSERT_EQ(errorOf([&] { done = client->rename("f", "g"); }), 0) << CSException::current().getMessage();
    EXPECT_TRUE(done);
    ASSERT_EQ(errorOf([&] { done = client->remove("f"); }), 0);
    EXPECT_TRUE(done);
    ASSERT_EQ(errorOf([&] { done = client->remove("f"); }), 0);
    EXPECT_FALSE(done);
    ASSERT_EQ(errorOf([&] { done = client->deleteSpace(); }), 0);
    EXPECT_TRUE(done);
    std::vector<FakeRequest> requests = server->requests();
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].uri, "/repo1/5/f");
    EXPECT_EQ(requests[1].body, "RENAME\r\ng\r\n");
    EXPECT_EQ(requests[4].uri, "/repo1/5/");
    EXPECT_EQ(requests[4].body, "DELETE");
    EXPECT_EQ(model.badCodes, 0);
}

TEST_F(MCSpaceClientTest, AppendSendsOneRecordAtTheEnd) {
    model.file = "start";
    model.exists = true;
    const uint8_t payload[] = {'l', 'o', 'g'};
    ASSERT_EQ(errorOf([&] { client->append("f", payload, sizeof(payload)); }), 0)
        << CSException::current().getMessage();
    FakeRequest request = server->requests().back();
    EXPECT_EQ(request.header("seek-pos"), "EOF");
    EXPECT_EQ(request.body.size(), 10u + 3u + 32u);
    EXPECT_EQ(request.body.substr(0, 4), "\xFA\x01\xAB\x02");
    EXPECT_EQ(model.file.substr(0, 5), "start");
}

TEST_F(MCSpaceClientTest, RestoreIdentifierGoesWithEveryRequest) {
    client->setRestoreID(1234);
    model.exists = true;
    ASSERT_EQ(errorOf([&] { client->remove("f"); }), 0);
    for (const FakeRequest &request : server->requests())
        EXPECT_EQ(request.header("p1rid"), "1234") << request.method << " " << request.body;
}

TEST(MCSpaceClientNames, NamesTheRequestLineCannotCarryAreRefused) {
    const struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"a.txt", true},  {"docs/2024/report.pdf", true},
        {"", false},      {"/abs", false},
        {"dir/", false},  {"a b", false},
        {"a?b", false},   {"tab\there", false},
        {"../up", false}, {"a..b", false},
        {"x\x7F", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(errorOf([&] { MCSpaceClient::checkName(5, c.name); }), c.ok ? 0 : MC_ERR_BAD_NAME)
            << c.name;
    /* "5/" and the name together may take 150 characters. */
    EXPECT_EQ(errorOf([] { MCSpaceClient::checkName(5, std::string(148, 'n').c_str()); }), 0);
    EXPECT_EQ(errorOf([] { MCSpaceClient::checkName(5, std::string(149, 'n').c_str()); }), MC_ERR_BAD_NAME);
}

} // namespace

namespace {

/* A server that answers every request with the same bytes and closes. */
class HostileServerTest : public TempDirectory {
protected:
    int32_t getWith(const std::string &bytes) {
        FakeServer server([&](const FakeRequest &) {
            FakeReply reply;
            reply.bytes = bytes;
            reply.close = true;
            return reply;
        });
        std::string url = "bvp://5:0011223344556677@127.0.0.1:" + std::to_string(server.port()) + "/repo1/";
        CSRef<MCSpaceClient> client(MCSpaceClient::newClient(url.c_str()));
        client->setTimeout(10000);
        MCTransferOptions options;
        MCTransferResult result;
        return errorOf([&] { client->get("f", at("copy").c_str(), options, &result); });
    }
};

TEST_F(HostileServerTest, BrokenRepliesAreRefusedWithoutHarm) {
    const struct {
        const char *name;
        std::string bytes;
        int32_t code;
    } cases[] = {
        {"P1Length that is no number", httpReply(200, "OK", {"P1Length: lots"}, ""), MC_ERR_BAD_REPLY},
        {"error body larger than a reply may be", "HTTP/1.1 500 Oops\r\nContent-Length: 99999999999\r\n\r\n",
         MC_ERR_BAD_REPLY},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nP1Length: 10\r\nContent-Length: 10\r\n\r\nabc",
         MC_ERR_BAD_REPLY},
        {"a request instead of a reply", "GET / HTTP/1.1\r\n\r\n", MC_ERR_BAD_REPLY},
        {"no reply at all", "", MC_ERR_BAD_REPLY},
        {"status without document", httpReply(502, "Bad Gateway", {}, "<html>proxy says no</html>"),
         MC_ERR_HTTP},
        {"file longer than it sends", httpReply(200, "OK", {"P1Length: 1000"}, ""), MC_ERR_REMOTE_CHANGED},
        {"body longer than the file", httpReply(200, "OK", {"P1Length: 3"}, "abcdef"), MC_ERR_BAD_REPLY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(getWith(c.bytes), c.code) << c.name << ": " << CSException::current().getMessage();
        EXPECT_FALSE(exists("copy")) << c.name;
    }
}

} // namespace
