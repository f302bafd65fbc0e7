/*
 * Malformed and hostile input against the running server, one group per part
 * of the server. Every case ends with the server still serving.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"

#include <gmock/gmock.h>

#include <string>

/* ---- Serving: malformed and hostile requests ---- */

namespace {

using HostileServingTest = MerqServer;

/* After each hostile request the server still answers a ping on a new connection. */
void expectStillServing(int port) {
    HttpClient client(port);
    HttpReply reply;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(serving::get("/ping.xml"), &reply)) << client.error();
    EXPECT_EQ(reply.body, serving::pingDocument());
}

TEST_F(HostileServingTest, BadHeadsAreRefusedAndTheConnectionCloses) {
    ASSERT_TRUE(start());
    std::string manyHeaders;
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
    addConfigLine("connection-timeout = 500");
    ASSERT_TRUE(start());
    HttpClient slow(port());
    ASSERT_TRUE(slow.connect());
    ASSERT_TRUE(slow.send("GET /pi"));
    expectStillServing(port());
    /* The silent client is answered by the time-out and closed. */
    HttpReply reply;
    ASSERT_TRUE(slow.readReply(&reply)) << slow.error();
    EXPECT_EQ(reply.status, 500);
    EXPECT_TRUE(slow.waitClosedByPeer());
}

} // namespace
