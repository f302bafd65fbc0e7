/*
 * Malformed and hostile input against the running server, one group per part
 * of the server. Every case ends with the server still serving.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"
#include "e2e/SpaceSession.h"

#include <gmock/gmock.h>

#include <string>

/* ---- Serving: malformed and hostile requests ---- */

namespace {

using HostileServingTest = MerqServer;

/* After each hostile request the server still answers a ping on a new connection. */
void expectStillServing(int port) {
    // Each check uses a fresh connection, so a connection the hostile case broke or left hanging
    // cannot affect it. A failed ASSERT here only leaves this helper, and the calling test goes on
    // to its next case.
    HttpClient client(port);
    HttpReply reply;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(serving::get("/ping.xml"), &reply)) << client.error();
    EXPECT_EQ(reply.body, serving::pingDocument());
}

TEST_F(HostileServingTest, BadHeadsAreRefusedAndTheConnectionCloses) {
    ASSERT_TRUE(start());
    std::string manyHeaders;
    // 101 header lines, which is one more than the limit the case name states. The 9000-byte lines
    // below exceed 8 KiB (8192 bytes).
    for (int i = 0; i < 101; i++)
        manyHeaders += "X-Header-" + std::to_string(i) + ": v\r\n";
    const struct {
        std::string name;
        std::string request;
    } cases[] = {
        {"request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"header line over 8 KiB", serving::get("/ping.xml", "X-Long: " + std::string(9000, 'b') + "\r\n")},
        {"more than 100 header lines", serving::get("/ping.xml", manyHeaders)},
        {"NUL in a header", serving::get("/ping.xml", std::string("X-Nul: a\0b\r\n", 12))},
        {"header without a name", serving::get("/ping.xml", ": value\r\n")},
        {"Content-Length not a number", serving::get("/ping.xml", "Content-Length: 12abc\r\n")},
        {"negative Content-Length", serving::get("/ping.xml", "Content-Length: -1\r\n")},
        {"Content-Length given twice",
         serving::get("/ping.xml", "Content-Length: 1\r\nContent-Length: 2\r\n")},
        {"Content-Length beyond 64 bits",
         serving::get("/ping.xml", "Content-Length: 99999999999999999999\r\n")},
        {"Transfer-Encoding",
         serving::get("/ping.xml", "Transfer-Encoding: chunked\r\n") + "5\r\nGET /\r\n0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(port());
        ASSERT_TRUE(client.connect());
        HttpReply reply;
        ASSERT_TRUE(client.request(c.request, &reply)) << client.error();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(serving::element(reply.body, "errorcode"), "-14014");
        EXPECT_THAT(serving::element(reply.body, "message"), ::testing::StartsWith("Bad HTTP header"));
        EXPECT_EQ(reply.header("Connection"), "close");
        /* Nothing that followed the bad head is answered as a request of its own. */
        EXPECT_TRUE(client.waitClosedByPeer());
        expectStillServing(port());
    }
}

TEST_F(HostileServingTest, GarbageAndHalfRequestsDoNotStopTheServer) {
    ASSERT_TRUE(start());
    const std::string cases[] = {
        std::string("\x01\x02\x03\xff\xfe garbage\r\n\r\n"),
        "GET\r\n\r\n",
        "GET /ping.xml HTTP/1.1\r\nHost: x\r\n", /* the head never ends: the client hangs up */
        "GET /ping.xml HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort",
    };
    // shutdownSend ends the client's side of the stream, so a half-sent request cannot wait for
    // more bytes. A reply is optional, because the server may simply close, but when one arrives
    // its status must be a real one (at least 200).
    for (const std::string &request : cases) {
        SCOPED_TRACE(request);
        HttpClient client(port());
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send(request));
        client.shutdownSend();
        HttpReply reply;
        if (client.readReply(&reply)) {
            EXPECT_GE(reply.status, 200);
        }
        client.close();
        expectStillServing(port());
    }
}

TEST_F(HostileServingTest, AClientThatSendsBytesSlowlyKeepsOnlyItsOwnHandler) {
    // The short time-out lets the slow client's own connection be answered within the test.
    addConfigLine("connection-timeout = 500");
    ASSERT_TRUE(start());
    HttpClient slow(port());
    ASSERT_TRUE(slow.connect());
    // The unfinished request line keeps this connection open. The ping on a separate connection is
    // still answered while it waits.
    ASSERT_TRUE(slow.send("GET /pi"));
    expectStillServing(port());
    /* The silent client is answered by the time-out and closed. */
    HttpReply reply;
    ASSERT_TRUE(slow.readReply(&reply)) << slow.error();
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(slow.waitClosedByPeer());
}

} // namespace

/* ---- Transfer: hostile uploads and POST commands ---- */

namespace {

class HostileTransferTest : public MerqServer {
protected:
    // Each transfer test gets one freshly created space and a running server. A failed start
    // aborts the test in SetUp.
    void SetUp() override {
        MerqServer::SetUp();
        writeConfig();
        mySpace = createTestSpaces(configPath(), 1)[0];
        ASSERT_TRUE(start());
    }
    std::string spaceFile(const std::string &name) const {
        return dataDir() + "/" + std::to_string(mySpace.id) + "/" + name;
    }

    TestSpace mySpace;
};

TEST_F(HostileTransferTest, BadFramingNeverTruncatesTheFile) {
    SpaceSession session(port(), mySpace, true);
    ASSERT_EQ(session.put("keep.txt", "keep").status, 201);
    const struct {
        std::string name;
        std::string headers;
    } cases[] = {
        {"Content-Length not a number", "Content-Length: 4x\r\n"},
        {"Content-Length given twice", "Content-Length: 9\r\n"},
        {"Transfer-Encoding", "Transfer-Encoding: chunked\r\n"},
    };
    // The login is repeated before each case. Because the helper already sends its own
    // Content-Length, the "9" case gives the request two lengths. Whatever the framing, the stored
    // file must still read "keep".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(session.login());
        /* The helper announces the body's own length; the case adds a second, bad framing. */
        HttpReply reply = session.put("keep.txt", "evil", c.headers);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(readFile(spaceFile("keep.txt")), "keep");
        expectStillServing(port());
    }
}

TEST_F(HostileTransferTest, SeekPositionsThatDoNotFitAreRefused) {
    SpaceSession session(port(), mySpace, true);
    // The first value does not fit in 64 bits. The second is the largest unsigned 64-bit value and
    // is still refused, with the value echoed in the message.
    for (const std::string seek : {"99999999999999999999", "18446744073709551615"}) {
        SCOPED_TRACE(seek);
        ASSERT_TRUE(session.login());
        HttpReply reply = session.put("far.bin", "data", "Seek-Pos: " + seek + "\r\n");
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(serving::element(reply.body, "message"), "Bad Seek-Pos: " + seek);
    }
    expectStillServing(port());
}

TEST_F(HostileTransferTest, OversizedCommandBodiesAreRefusedBeforeTheyAreRead) {
    const std::string prefix = "/repo1/" + std::to_string(mySpace.id) + "/";
    const struct {
        std::string name;
        std::string request;
    } cases[] = {
        {"announced over 1 MiB",
         "POST " + prefix + " HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n" + std::string(4096, 'x')},
        {"lines without a length beyond 1 MiB",
         "POST " + prefix + " HTTP/1.1\r\n\r\n" + std::string(1100000, 'y') + "\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = rawExchange(port(), c.request);
        EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 400");
        EXPECT_EQ(serving::element(raw, "errorcode"), "-14014");
        expectStillServing(port());
    }
}

TEST_F(HostileTransferTest, GarbageCommandBodiesFailInDecryption) {
    const std::string prefix = "/repo1/" + std::to_string(mySpace.id) + "/";
    // Bodies of 0xA5 bytes, from one byte up to 100000, all reach decryption and fail there. The
    // HTTP status is still 200, and the error is carried in the message.
    for (size_t size : {1u, 17u, 18u, 22u, 100000u}) {
        SCOPED_TRACE(size);
        std::string body(size, '\xA5');
        std::string raw =
            rawExchange(port(), "POST " + prefix + " HTTP/1.1\r\nContent-Length: " + std::to_string(size) +
                                    "\r\n\r\n" + body);
        EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 200");
        EXPECT_THAT(serving::element(raw, "message"), ::testing::StartsWith("AES decode error- "));
        expectStillServing(port());
    }
}

TEST_F(HostileTransferTest, OverlongRenameNameIsRefusedByTheFileSystem) {
    SpaceSession session(port(), mySpace, true);
    ASSERT_EQ(session.put("a.txt", "A").status, 201);
    expectError("File name too long");
    // A 1000-byte new name is passed to the file system, whose errno (ENAMETOOLONG) becomes the
    // error code. The old file stays as it was.
    HttpReply reply = session.post("a.txt", "RENAME\r\n" + std::string(1000, 'n'));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(serving::element(reply.body, "errorcode"), std::to_string(ENAMETOOLONG));
    EXPECT_EQ(readFile(spaceFile("a.txt")), "A");
    expectStillServing(port());
}

TEST_F(HostileTransferTest, UploadCutShortKeepsServingAndCountsWhatWasWritten) {
    SpaceSession session(port(), mySpace, true);
    // The head announces 100000 bytes, but only 30000 are sent before the exchange ends. Those
    // 30000 bytes stay in the file.
    std::string raw = rawExchange(
        port(), session.sessionHead("PUT", "cut.bin", 100000) + std::string(30000, 'c'), 10000, true);
    EXPECT_THAT(serving::element(raw, "message"), "Unexpected end of HTTP body");
    EXPECT_EQ(readFile(spaceFile("cut.bin")), std::string(30000, 'c'));
    expectStillServing(port());
    /* The disk usage follows the bytes that stayed in the file. */
    for (int i = 0; i < 100 && readFile(dataDir() + "/disk-usage") != "30000"; i++)
        usleep(50000);
    EXPECT_EQ(readFile(dataDir() + "/disk-usage"), "30000");
}

} // namespace

/* ---- XML commands: hostile documents ---- */

namespace {

/* All bytes of a literal, NULs included. */
template <size_t N> std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

class HostileXMLTest : public MerqServer {
protected:
    // Each command is posted to /repo1/ with its exact Content-Length on a new connection.
    HttpReply command(const std::string &body) {
        HttpClient client(port());
        EXPECT_TRUE(client.connect());
        HttpReply reply;
        std::string request =
            "POST /repo1/ HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        EXPECT_TRUE(client.request(request, &reply)) << client.error();
        return reply;
    }
    static std::string statistics(const std::string &list) {
        return "<?xml version=\"1.0\"?><brimvault><command>GetSpaceStatistik</command><space><list>" + list +
               "</list></space></brimvault>";
    }
};

TEST_F(HostileXMLTest, DeepOrBrokenDocumentsAreReadWithoutHarm) {
    ASSERT_TRUE(start());
    std::string deep;
    for (int i = 0; i < 50000; i++)
        deep += "<a>";
    const struct {
        std::string name;
        std::string body;
        int status;
        std::string message; /* empty: the ping reply */
    } cases[] = {
        {"deep nesting around the command",
         "<?xml?><brimvault><command>ping</command>" + deep + "</brimvault>", 200, ""},
        {"unclosed elements", "<?xml?><brimvault><command>ping</brimvault", 200, ""},
        /* Text counts once a tag follows it. */
        {"text to the end", "<?xml?><brimvault><command>ping", 400, "No XML command specified"},
        {"NUL ends the document", bytes("<?xml?><brimvault><command>ping</command>\0<x>"), 200, ""},
        {"NUL inside the command", bytes("<?xml?><brimvault><command>pi\0ng</command></brimvault>"), 400,
         "No XML command specified"},
        {"invalid UTF-8 in the command", "<?xml?><brimvault><command>p\xFF\xFEing</command></brimvault>", 400,
         "Unknown XML command: p??ing"},
        {"only the declaration", "<?xml", 400, "No XML command specified"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply reply = command(c.body);
        if (c.message.empty()) {
            EXPECT_EQ(reply.status, 200);
            EXPECT_EQ(reply.body, serving::pingDocument());
        } else {
            serving::expectErrorReply(reply, c.status, -25014, c.message);
        }
    }
    expectStillServing(port());
}

TEST_F(HostileXMLTest, AHugeSpaceListIsRefusedInsteadOfBuildingAHugeReply) {
    ASSERT_TRUE(start());
    std::string list;
    // Each "1," adds one entry, giving about 450000 entries, far over the 10000 limit.
    while (list.size() < 900000)
        list += "1,";
    serving::expectErrorReply(command(statistics(list)), 400, -25014,
                              "Space list too long: more than 10000 spaces");
    /* Tokens that name no space cost nothing and are no entries. */
    std::string zeros;
    while (zeros.size() < 900000)
        zeros += "0,x,";
    // "0" and "x" name no space, so the reply holds an empty space list with status 200.
    HttpReply reply = command(statistics(zeros));
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, ::testing::HasSubstr("<spacelist></spacelist>"));
    expectStillServing(port());
}

} // namespace
