#include "CSHTTPStream.h"
#include "MCConnection.h"
#include "MCErrors.h"
#include "TestContext.h"
#include "client/FakeServer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class MCConnectionTest : public ::testing::Test {
protected:
    void connectTo(const FakeServer &server) {
        connection.reset(MCConnection::newConnection("127.0.0.1", (uint32_t)server.port()));
        connection->setTimeout(10000);
    }
    /* The reply's body as text, read in small pieces. */
    std::string readAll() {
        std::string body;
        char piece[7];
        while (uint32_t n = connection->readBody(piece, sizeof(piece)))
            body.append(piece, n);
        return body;
    }
    CSRef<MCConnection> connection;
};

TEST_F(MCConnectionTest, KeepAliveRepliesShareOneConnectionUntilTheServerSaysClose) {
    int replies = 0;
    FakeServer server([&](const FakeRequest &) {
        FakeReply reply;
        replies++;
        reply.bytes = httpReply(200, "OK", {replies == 2 ? "Connection: close" : "Connection: Keep-Alive"},
                                "reply " + std::to_string(replies));
        return reply;
    });
    connectTo(server);
    for (int i = 1; i <= 3; i++) {
        CSHTTPHeaders headers;
        headers.addHeader("X-Test", "yes");
        connection->sendHead("GET", "/r/1/f", &headers, 0);
        CSHTTPInputStream *reply = connection->readReply();
        EXPECT_EQ(reply->getStatus(), 200);
        EXPECT_EQ(readAll(), "reply " + std::to_string(i));
        EXPECT_EQ(connection->wasReused(), i == 2) << i;
        connection->endReply();
    }
    EXPECT_EQ(server.connections(), 2);
    std::vector<FakeRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("host"), server.address());
    EXPECT_EQ(requests[0].header("x-test"), "yes");
    EXPECT_EQ(requests[0].header("content-length"), "0");
}

TEST_F(MCConnectionTest, AnEarlyRefusalIsReadInsteadOfTheBrokenPipe) {
    FakeServer server([](const FakeRequest &) { return FakeReply(); },
                      [](const FakeRequest &) {
                          return httpReply(403, "Forbidden", {"Connection: close"},
                                           errorDocument(403, "Forbidden", -25012,
                                                         "Access Denied: P1KeyCode (X) incorrect"));
                      });
    connectTo(server);
    const uint32_t bodyLength = 64 * 1024 * 1024;
    connection->sendHead("PUT", "/r/1/big", nullptr, bodyLength);
    std::string piece(1024 * 1024, 'x');
    bool sending = true;
    for (uint32_t sent = 0; sending && sent < bodyLength; sent += (uint32_t)piece.size())
        sending = connection->sendBody(piece.data(), (uint32_t)piece.size());
    EXPECT_FALSE(sending) << "the server never read the body, so sending must fail";
    CSHTTPInputStream *reply = connection->readReply();
    EXPECT_EQ(reply->getStatus(), 403);
    connection->readSmallBody();
    EXPECT_NE(std::string(reply->getBodyData(), reply->getBodyLength()).find("P1KeyCode (X) incorrect"),
              std::string::npos);
}

TEST_F(MCConnectionTest, BodiesWithoutLengthRunToTheEndAndShortBodiesFail) {
    int replies = 0;
    FakeServer server([&](const FakeRequest &) {
        FakeReply reply;
        reply.close = true;
        if (replies++ == 0)
            reply.bytes = "HTTP/1.1 200 OK\r\n\r\nuntil the end";
        else
            reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..";
        return reply;
    });
    connectTo(server);
    connection->sendHead("GET", "/a", nullptr, 0);
    connection->readReply();
    EXPECT_FALSE(connection->hasBodyLength());
    EXPECT_EQ(readAll(), "until the end");
    connection->endReply();

    connection->sendHead("GET", "/b", nullptr, 0);
    connection->readReply();
    int32_t code = 0;
    try_(a) {
        readAll();
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    EXPECT_EQ(code, MC_ERR_BAD_REPLY);
}

TEST_F(MCConnectionTest, NoReplyAtAllIsAnError) {
    FakeServer server([](const FakeRequest &) {
        FakeReply reply;
        reply.close = true;
        return reply;
    });
    connectTo(server);
    connection->sendHead("GET", "/a", nullptr, 0);
    int32_t code = 0;
    try_(a) {
        connection->readReply();
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    EXPECT_EQ(code, MC_ERR_BAD_REPLY);
}

} // namespace
