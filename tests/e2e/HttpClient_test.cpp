/*
 * Checks HttpClient against CannedPeer, a one-connection server thread on a kernel-chosen loopback
 * port that records one read of the request, writes back fixed bytes and then closes at once or
 * waits for the client to go. The tests cover several replies sent in one answer (a 100 without
 * body, a Content-Length body, a lower-case header name, a body ended by the close), broken
 * replies with their exact error texts, a receive time-out, and seeing the peer's close.
 */
#include "e2e/HttpClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

/* A one-connection peer on a loopback port: reads the request bytes, answers with canned bytes, then closes.
 */
class CannedPeer {
public:
    explicit CannedPeer(std::string answer, bool closeAfter = true)
        : myAnswer(std::move(answer)), myCloseAfter(closeAfter) {
        // Binding port 0 lets the kernel pick a free port, read back with getsockname; the thread
        // starts only after myPort is known.
        myListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(bind(myListener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
        EXPECT_EQ(listen(myListener, 1), 0);
        getsockname(myListener, reinterpret_cast<sockaddr *>(&address), &length);
        myPort = ntohs(address.sin_port);
        myThread = std::thread([this] { serve(); });
    }
    ~CannedPeer() {
        // Joins the serving thread before closing the listener it accepts on.
        finish();
        close(myListener);
    }
    int port() const { return myPort; }
    /* What the client sent, complete once the client has closed or been answered and closed. */
    const std::string &received() const { return myReceived; }
    // Joining makes myReceived readable from the test thread without a race; a second call, as
    // from the destructor, does nothing since a joined thread is not joinable.
    void finish() {
        if (myThread.joinable())
            myThread.join();
    }

private:
    void serve() {
        int fd = accept(myListener, nullptr, nullptr);
        if (fd < 0)
            return;
        char chunk[4096];
        // Only one recv is made: myReceived holds what it returned, at most 4096 bytes.
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got > 0)
            myReceived.assign(chunk, (size_t)got);
        // The answer is sent whatever was received; an empty answer sends nothing.
        send(fd, myAnswer.data(), myAnswer.size(), MSG_NOSIGNAL);
        if (!myCloseAfter) {
            /* Keep the connection open until the client goes. */
            while (recv(fd, chunk, sizeof(chunk), 0) > 0) {
            }
        }
        // Closing gives the client its end of connection, which ends a body without a length.
        close(fd);
    }

    std::string myAnswer;
    bool myCloseAfter;
    int myListener = -1;
    int myPort = 0;
    std::string myReceived;
    std::thread myThread;
};

TEST(HttpClientTest, ReadsSeveralRepliesFromOneConnection) {
    // The four replies arrive back to back, so each readReply() must leave the following reply's
    // bytes in the client's buffer.
    CannedPeer peer("HTTP/1.1 100 Continue\r\n\r\n"
                    "HTTP/1.1 201 Created\r\nContent-Length: 5\r\nX-Thing:  spaced value \r\n\r\nhello"
                    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n"
                    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end");
    HttpClient client(peer.port());
    ASSERT_TRUE(client.connect()) << client.error();
    ASSERT_TRUE(client.send("PUT /x HTTP/1.1\r\nHost: h\r\n\r\n"));

    HttpReply reply;
    ASSERT_TRUE(client.readReply(&reply)) << client.error();
    EXPECT_EQ(reply.status, 100);
    EXPECT_EQ(reply.body, "");

    ASSERT_TRUE(client.readReply(&reply)) << client.error();
    EXPECT_EQ(reply.statusLine, "HTTP/1.1 201 Created");
    EXPECT_EQ(reply.status, 201);
    // The value comes back trimmed and the name matches regardless of case.
    EXPECT_EQ(reply.header("x-thing"), "spaced value");
    EXPECT_EQ(reply.body, "hello");

    ASSERT_TRUE(client.readReply(&reply)) << client.error();
    EXPECT_EQ(reply.status, 404);
    EXPECT_TRUE(reply.hasHeader("Content-Length"));
    EXPECT_FALSE(reply.hasHeader("Content-Type"));

    // No Content-Length here, so the body is whatever comes until the peer closes.
    ASSERT_TRUE(client.readReply(&reply)) << client.error();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "to the end");

    // With nothing buffered after the close, the client reports the plain end of connection.
    EXPECT_FALSE(client.readReply(&reply));
    EXPECT_EQ(client.error(), "connection closed");
    // Joined before reading received() so the peer thread has finished writing it.
    peer.finish();
    EXPECT_EQ(peer.received(), "PUT /x HTTP/1.1\r\nHost: h\r\n\r\n");
}

TEST(HttpClientTest, ReportsBrokenReplies) {
    const struct {
        std::string answer;
        std::string error;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "connection closed inside the body"},
        {"HTTP/1.1 200 OK\r\nContent", "connection closed inside the reply head"},
        {"SMTP ready\r\n\r\n", "bad status line: SMTP ready"},
        {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "bad header line: no colon here"},
    };
    // Each case gets a fresh peer that closes right after answering, which is what cuts the short
    // body and the head.
    for (const auto &c : cases) {
        CannedPeer peer(c.answer);
        HttpClient client(peer.port());
        ASSERT_TRUE(client.connect());
        HttpReply reply;
        EXPECT_FALSE(client.request("GET / HTTP/1.1\r\n\r\n", &reply));
        EXPECT_EQ(client.error(), c.error);
    }
}

TEST(HttpClientTest, ReceiveTimesOutAndSeesThePeerClose) {
    // This peer answers nothing and keeps the connection open, so the 100 ms receive times out and
    // waitClosedByPeer() times out too, giving false.
    CannedPeer peer("", false);
    HttpClient client(peer.port(), 100);
    ASSERT_TRUE(client.connect());
    HttpReply reply;
    EXPECT_FALSE(client.request("GET / HTTP/1.1\r\n\r\n", &reply));
    EXPECT_EQ(client.error(), "receive time-out");
    EXPECT_FALSE(client.waitClosedByPeer());
    client.close();

    // This peer closes after its empty answer, so the wait sees the end of connection.
    CannedPeer closing("");
    HttpClient second(closing.port());
    ASSERT_TRUE(second.connect());
    ASSERT_TRUE(second.send("x"));
    EXPECT_TRUE(second.waitClosedByPeer());
}

} // namespace
