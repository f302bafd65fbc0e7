/*
 * The body of a download as the socket carries it: large ranges arrive byte
 * for byte and the connection goes on serving, and a file that shrinks while
 * it is sent ends the connection after the bytes it still had.
 */
#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace serving;

namespace {

/* Far more than the socket buffers of both ends of a loopback connection take in (bytes). */
constexpr size_t LARGE_SIZE = 64 << 20;

/* Bytes whose position can be read off: byte i is 'a' + i % 26. */
std::string pattern(size_t size) {
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (char)('a' + i % 26);
    return bytes;
}

/* A plain loopback connection, for reading a reply that breaks off. */
class RawConnection {
public:
    explicit RawConnection(int port) {
        myFD = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (myFD >= 0 && connect(myFD, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
            ::close(myFD);
            myFD = -1;
        }
    }
    ~RawConnection() {
        if (myFD >= 0)
            ::close(myFD);
    }
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool isOpen() const { return myFD >= 0; }
    bool send(const std::string &bytes) {
        return ::send(myFD, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
    }
    /* True when bytes arrive within the time-out. */
    bool waitReadable(int timeoutMs) {
        struct pollfd entry = {myFD, POLLIN, 0};
        return poll(&entry, 1, timeoutMs) == 1;
    }
    /* Everything up to the end of the connection; false on a time-out or an error. */
    bool readToEnd(std::string *bytes, int timeoutMs) {
        char buffer[65536];
        for (;;) {
            if (!waitReadable(timeoutMs))
                return false;
            ssize_t n = recv(myFD, buffer, sizeof(buffer), 0);
            if (n == 0)
                return true;
            if (n < 0)
                return false;
            bytes->append(buffer, (size_t)n);
        }
    }

private:
    int myFD = -1;
};

class DownloadBodyTest : public MerqServer {
protected:
    void SetUp() override {
        MerqServer::SetUp();
        writeFile(dataDir() + "/space-db", spaceDatabase({17}));
        std::filesystem::create_directories(dataDir() + "/17");
        writeFile(largeFile(), pattern(LARGE_SIZE));
    }

    std::string largeFile() const { return dataDir() + "/17/large.bin"; }
};

TEST_F(DownloadBodyTest, LargeRangesArriveExactlyAndTheConnectionGoesOn) {
    ASSERT_TRUE(start());
    const struct {
        std::string headers;
        size_t from;
        size_t count;
    } cases[] = {
        {"", 0, LARGE_SIZE},
        {"Seek-Pos: 12345\r\nMaximum-Length: 20000000\r\n", 12345, 20000000},
        {"Seek-Pos: 67100000\r\n", 67100000, LARGE_SIZE - 67100000},
    };
    HttpClient client(port());
    ASSERT_TRUE(client.connect());
    std::string expected = pattern(LARGE_SIZE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.headers);
        HttpReply reply;
        ASSERT_TRUE(client.request(get(PREFIX + "17/large.bin", c.headers), &reply)) << client.error();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.count));
        EXPECT_EQ(reply.body.size(), c.count);
        EXPECT_TRUE(reply.body == expected.substr(c.from, c.count));
        EXPECT_EQ(reply.header("Connection"), "Keep-Alive");
    }
    HttpReply reply;
    ASSERT_TRUE(client.request(get("/ping.xml"), &reply)) << client.error();
    EXPECT_EQ(reply.body, pingDocument());
}

TEST_F(DownloadBodyTest, AFileThatShrinksWhileItIsSentEndsTheConnection) {
    ASSERT_TRUE(start());
    RawConnection connection(port());
    ASSERT_TRUE(connection.isOpen());
    ASSERT_TRUE(connection.send(get(PREFIX + "17/large.bin") + get("/ping.xml")));
    /* The reply has begun and waits for the reader, far before the point the file is cut at. */
    ASSERT_TRUE(connection.waitReadable(HttpClient::DEFAULT_TIMEOUT_MS));
    constexpr size_t CUT = LARGE_SIZE / 2;
    std::filesystem::resize_file(largeFile(), CUT);

    std::string received;
    ASSERT_TRUE(connection.readToEnd(&received, HttpClient::DEFAULT_TIMEOUT_MS));
    size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    std::string head = received.substr(0, headEnd + 2);
    EXPECT_THAT(head, ::testing::HasSubstr("Content-Length: " + std::to_string(LARGE_SIZE) + "\r\n"));
    /* The bytes the file still had, and no reply to the request that followed. */
    std::string body = received.substr(headEnd + 4);
    EXPECT_EQ(body.size(), CUT);
    EXPECT_TRUE(body == pattern(CUT));
}

} // namespace
