/*
 * Exercises TCP sockets over the loopback interface: publishing a listener, connecting and
 * accepting, reading and writing with time-outs, end of stream, graceful close, interrupts from
 * another thread, sending file ranges and accepting without waiting. Most tests use the Loopback
 * fixture. It publishes a listener on a random free port, and its client and accepted server side
 * are connected before each test body runs. failureOf keeps the error code and message of a thrown
 * failure, so tests compare both. Helper threads derive from CSThread and are joined before their
 * results are checked.
 */
#include "CSSocket.h"
#include "CSStream.h"
#include "CSString.h"
#include "CSSys.h"
#include "CSThread.h"
#include "TestContext.h"
#include "dodaz/MemoryStreams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>

using ::testing::AnyOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

/* Publishes `listener` on some free port and returns the port. */
uint32_t publishOnFreePort(CSSocket *listener) {
    // Tries up to 200 random ports in 20000..59999; for example, a draw of 1234 gives 21234. A
    // port that is taken makes publish throw, and the next port is tried. A return of 0, with a
    // test failure, means every attempt failed.
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; attempt++) {
        uint32_t port = 20000 + random() % 40000;
        if (failureOf([&] { listener->publish(nullptr, (int32_t)port); }).code == 0)
            return port;
    }
    ADD_FAILURE() << "no free port";
    return 0;
}

/* Reads exactly `length` bytes (the socket may hand them out in pieces). */
std::string readExactly(CSSocket *socket, size_t length) {
    // Loops because read may return fewer bytes than asked. A return of 0 or less stops early, so
    // a shorter string tells the caller the peer ended the stream.
    std::string bytes(length, 0);
    size_t got = 0;
    while (got < length) {
        int32_t n = socket->read(&bytes[got], (uint32_t)(length - got));
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    bytes.resize(got);
    return bytes;
}

/* A listener, a client connected to it and the server side of that connection. */
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        myPort = publishOnFreePort(myListener.get());
        ASSERT_NE(myPort, 0u);
        // The client can connect before the accept because the listener queues the connection;
        // open on the server side then takes it.
        myClient->open("127.0.0.1", (int32_t)myPort);
        myServer->open(myListener.get());
    }

    CSRef<CSSocket> myListener{CSSocket::newSocket()};
    CSRef<CSSocket> myClient{CSSocket::newSocket()};
    CSRef<CSSocket> myServer{CSSocket::newSocket()};
    uint32_t myPort = 0;
};

TEST_F(Loopback, CarriesBytesBothWaysAndNamesItsEnds) {
    myClient->write("hello", 5);
    EXPECT_EQ(readExactly(myServer.get(), 5), "hello");
    // The byte 0xfe comes back as 254, not as a negative char, which leaves -1 free to mean
    // "nothing".
    myServer->write(0xfe);
    EXPECT_EQ(myClient->read(), 0xfe);
    EXPECT_EQ(myServer->peek(), -1);

    // identify differs by role: the accepted side names the peer host only, the client names host
    // and port, and the listener names its port only.
    EXPECT_STREQ(myServer->identify(), "127.0.0.1");
    EXPECT_EQ(std::string(myClient->identify()), "127.0.0.1:" + std::to_string(myPort));
    EXPECT_EQ(std::string(myListener->identify()), std::to_string(myPort));
    EXPECT_EQ(myClient->getPort(), myPort);
    EXPECT_EQ(myListener->getPort(), myPort);
    EXPECT_NE(myServer->getPort(), 0u);
}

TEST_F(Loopback, PeerCloseReadsAsEndOfStream) {
    myClient->close();
    char buffer[10];
    // After the peer closes, the buffer read returns 0 and the single-byte read returns -1.
    EXPECT_EQ(myServer->read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(myServer->read(), -1);
}

TEST_F(Loopback, SilentPeerTimesOut) {
    myServer->setTimeout(50);
    auto start = std::chrono::steady_clock::now();
    char buffer[10];
    Failure failure = failureOf([&] { myServer->read(buffer, sizeof(buffer)); });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failure.code, CS_ERR_RECEIVE_TIMEOUT);
    EXPECT_EQ(failure.message, "Receive timeout: 50 ms, on: 127.0.0.1");
    // The bound of 45 rather than 50 leaves slack for timer granularity; the upper bound only
    // catches a read that never times out.
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

TEST_F(Loopback, DataWithinTheTimeOutIsRead) {
    myServer->setTimeout(5000);
    myClient->write("x", 1);
    EXPECT_EQ(myServer->read(), 'x');
    // A time-out of 0 switches to blocking reads, which still return data as it arrives.
    myServer->setTimeout(0);
    myClient->write("y", 1);
    EXPECT_EQ(myServer->read(), 'y');
}

TEST_F(Loopback, WritingToAClosedPeerIsAnError) {
    myClient->close();
    std::string block(65536, 'z');
    // The first writes may still fit into the buffers before the peer's reset arrives, so up to
    // 100 blocks of 64 KiB are written until one fails. Whether EPIPE or ECONNRESET comes depends
    // on timing.
    Failure failure;
    for (int i = 0; i < 100 && failure.code == 0; i++)
        failure = failureOf([&] { myServer->write(block.data(), (uint32_t)block.size()); });
    EXPECT_THAT(failure.code, AnyOf(EPIPE, ECONNRESET));
    EXPECT_THAT(failure.message, EndsWith(": '127.0.0.1'"));
}

TEST_F(Loopback, WriteTimesOutWhenThePeerStopsReading) {
    myServer->setTimeout(100);
    std::string block(1 << 20, 'w');
    // Nobody reads on the client, so the buffers fill and a write waits out the 100 ms. That ends
    // in ETIMEDOUT, not the receive time-out code.
    Failure failure;
    for (int i = 0; i < 1024 && failure.code == 0; i++)
        failure = failureOf([&] { myServer->write(block.data(), (uint32_t)block.size()); });
    EXPECT_EQ(failure.code, ETIMEDOUT);
    EXPECT_THAT(failure.message, EndsWith(": '127.0.0.1'"));
}

TEST_F(Loopback, StreamsCarryLinesOverTheConnection) {
    CSRef<CSBufferedOutputStream> out(
        CSBufferedOutputStream::newStream(CSSocketOutputStream::newStream(myClient.get())));
    CSRef<CSBufferedInputStream> in(
        CSBufferedInputStream::newStream(CSSocketInputStream::newStream(myServer.get())));
    out->print("first\r\nsecond\r\n");
    out->flush();
    // Closing the output stream ends the client's side, which makes the third readLine return
    // null.
    out->close();
    CSRef<CSStringBuffer> line(in->readLine());
    ASSERT_TRUE(line);
    // readLine drops the "\r\n" terminator.
    EXPECT_EQ(std::string(line->data(), line->length()), "first");
    line.reset(in->readLine());
    ASSERT_TRUE(line);
    EXPECT_EQ(std::string(line->data(), line->length()), "second");
    line.reset(in->readLine());
    EXPECT_FALSE(line);
    EXPECT_STREQ(in->identify(), "127.0.0.1");
}

/* Sends a reply larger than the socket buffers on its own thread, then closes gracefully. */
class GracefulReplier : public CSThread {
public:
    GracefulReplier(CSSocket *socket, const std::string &reply) : mySocket(socket), myReply(reply) {}
    uint32_t run() override {
        mySocket->write(myReply.data(), (uint32_t)myReply.size());
        mySocket->closeGracefully();
        return 0;
    }

private:
    CSSocket *mySocket;
    // This is only a reference, so the string must outlive the thread; the test joins before it
    // returns.
    const std::string &myReply;
};

TEST_F(Loopback, GracefulCloseDeliversTheReplyDespiteUnreadInput) {
    /* A plain close with unread input resets the connection and drops what is still queued. */
    std::string unread(65536, 'u');
    // The server never reads these 64 KiB, so it still has unread input when it closes.
    myClient->write(unread.data(), (uint32_t)unread.size());
    // The 256 KiB reply is larger than the socket buffers, so part of it is still queued when
    // closeGracefully runs.
    std::string reply(256 << 10, 'r');
    CSRef<GracefulReplier> replier(new GracefulReplier(myServer.get(), reply));
    replier->start();
    myClient->setTimeout(10000);
    /* Let the reply sit queued while the server closes, as with a client that is slow to read. */
    CSThread::sleep(100);
    std::string received;
    // Asking for one byte more than the reply reads on to end of stream. Getting exactly
    // reply.size() with no failure shows the whole reply arrived and the connection was not reset.
    Failure failure = failureOf([&] { received = readExactly(myClient.get(), reply.size() + 1); });
    EXPECT_EQ(failure.code, 0) << failure.message;
    EXPECT_EQ(received.size(), reply.size());
    myClient->close();
    replier->join();
    EXPECT_FALSE(myServer->isOpen());
    // A second closeGracefully on the already closed socket raises nothing.
    myServer->closeGracefully();
}

/* Accepts on the listener on its own thread and keeps the error it got. */
class Acceptor : public CSThread {
public:
    explicit Acceptor(CSSocket *listener) : myListener(listener) {}
    uint32_t run() override {
        CSRef<CSSocket> socket(CSSocket::newSocket());
        myFailure = failureOf([&] { socket->open(myListener); });
        return 0;
    }
    Failure myFailure;

private:
    CSSocket *myListener;
};

TEST(SocketListener, ClosingTheListenerEndsAWaitingAccept) {
    CSRef<CSSocket> listener(CSSocket::newSocket());
    ASSERT_NE(publishOnFreePort(listener.get()), 0u);
    CSRef<Acceptor> acceptor(new Acceptor(listener.get()));
    acceptor->start();
    // Gives the acceptor time to block in its wait before the listener is closed.
    CSThread::sleep(20);
    listener->close();
    acceptor->join();
    EXPECT_EQ(acceptor->myFailure.code, CS_ERR_PORT_CLOSED);
}

TEST(SocketListener, UnknownServiceNameFallsBackToThePort) {
    // The probe only finds a free port; closing it frees that port for the listener.
    CSRef<CSSocket> probe(CSSocket::newSocket());
    uint32_t port = publishOnFreePort(probe.get());
    probe->close();
    CSRef<CSSocket> listener(CSSocket::newSocket());
    // An unknown service name with a nonzero port publishes on that port instead of failing.
    listener->publish("no-such-service-merq", (int32_t)port);
    EXPECT_TRUE(listener->isOpen());
    EXPECT_EQ(std::string(listener->identify()), std::to_string(port));
}

struct AddressCase {
    // This is the suffix of the test name. The other fields are the address text and port passed
    // in, and the expected code and message.
    const char *name;
    const char *text;
    int32_t port;
    int32_t code;
    const char *message;
};

class PublishErrors : public ::testing::TestWithParam<AddressCase> {};

TEST_P(PublishErrors, AreRefusedAndLeaveTheSocketClosed) {
    CSRef<CSSocket> socket(CSSocket::newSocket());
    Failure failure = failureOf([&] { socket->publish(GetParam().text, GetParam().port); });
    EXPECT_EQ(failure.code, GetParam().code);
    EXPECT_EQ(failure.message, GetParam().message);
    EXPECT_FALSE(socket->isOpen());
}

// With no text, port 0 and port -1 both count as an unknown service with an empty name. Text "0",
// text "70000", text with trailing characters, and port 70000 are all bad addresses.
INSTANTIATE_TEST_SUITE_P(
    Services, PublishErrors,
    ::testing::Values(
        AddressCase{"NoServiceNoPort", nullptr, 0, CS_ERR_UNKNOWN_SERVICE, "Unknown network service: "},
        AddressCase{"NegativePort", nullptr, -1, CS_ERR_UNKNOWN_SERVICE, "Unknown network service: "},
        AddressCase{"UnknownService", "no-such-service-merq", 0, CS_ERR_UNKNOWN_SERVICE,
                    "Unknown network service: no-such-service-merq"},
        AddressCase{"ServiceZero", "0", 0, CS_ERR_BAD_ADDRESS, "Incorrect network address: 0"},
        AddressCase{"ServiceTooLarge", "70000", 0, CS_ERR_BAD_ADDRESS, "Incorrect network address: 70000"},
        AddressCase{"ServiceWithJunk", "80x", 0, CS_ERR_BAD_ADDRESS, "Incorrect network address: 80x"},
        AddressCase{"PortTooLarge", nullptr, 70000, CS_ERR_BAD_ADDRESS, "Incorrect network address: 70000"}),
    [](const ::testing::TestParamInfo<AddressCase> &info) { return info.param.name; });

class OpenErrors : public ::testing::TestWithParam<AddressCase> {};

TEST_P(OpenErrors, AreRefusedAndLeaveTheSocketClosed) {
    CSRef<CSSocket> socket(CSSocket::newSocket());
    Failure failure = failureOf([&] { socket->open(GetParam().text, GetParam().port); });
    EXPECT_EQ(failure.code, GetParam().code);
    EXPECT_EQ(failure.message, GetParam().message);
    EXPECT_FALSE(socket->isOpen());
    // After a failed open, the socket identifies as the empty string.
    EXPECT_STREQ(socket->identify(), "");
}

// A ":0" port or no port at all is a bad address. An unknown name after the colon is an unknown
// service, and an empty host is an unknown host.
INSTANTIATE_TEST_SUITE_P(
    Addresses, OpenErrors,
    ::testing::Values(AddressCase{"ServiceZero", "127.0.0.1:0", 0, CS_ERR_BAD_ADDRESS,
                                  "Incorrect network address: 127.0.0.1:0"},
                      AddressCase{"NoServiceNoPort", "127.0.0.1", 0, CS_ERR_BAD_ADDRESS,
                                  "Incorrect network address: 127.0.0.1"},
                      AddressCase{"UnknownService", "127.0.0.1:no-such-service-merq", 0,
                                  CS_ERR_UNKNOWN_SERVICE, "Unknown network service: no-such-service-merq"},
                      AddressCase{"EmptyHost", ":80", 0, CS_ERR_UNKNOWN_HOST, "Unknown host: "}),
    [](const ::testing::TestParamInfo<AddressCase> &info) { return info.param.name; });

TEST(SocketOpen, RefusedConnectionNamesTheAddress) {
    CSRef<CSSocket> listener(CSSocket::newSocket());
    // Publishing and then closing leaves a port that nothing of this test listens on, so the
    // connect is expected to be refused.
    uint32_t port = publishOnFreePort(listener.get());
    listener->close();
    CSRef<CSSocket> socket(CSSocket::newSocket());
    socket->setTimeout(5000);
    Failure failure = failureOf([&] { socket->open(("127.0.0.1:" + std::to_string(port)).c_str(), 0); });
    EXPECT_EQ(failure.code, ECONNREFUSED);
    EXPECT_THAT(failure.message, EndsWith(": '127.0.0.1:" + std::to_string(port) + "'"));
    EXPECT_FALSE(socket->isOpen());
    // A failed open keeps the time-out that was set before it.
    EXPECT_EQ(socket->getTimeout(), 5000u);
}

TEST(SocketOpen, ClosingANeverOpenedSocketDoesNothing) {
    CSRef<CSSocket> socket(CSSocket::newSocket());
    socket->close();
    socket->close();
    socket->closeGracefully();
    EXPECT_FALSE(socket->isOpen());
    EXPECT_EQ(socket->getPort(), 0u);
}

/* ---- Interrupting a connection from another thread, and sending files ---- */

/* Runs `work` on a thread of its own and keeps the failure it ended with. */
class Worker : public CSThread {
public:
    explicit Worker(std::function<void()> work) : myWork(std::move(work)) {}
    uint32_t run() override {
        // The work's failure is kept for the test thread to check after join, instead of ending
        // this thread.
        myFailure = failureOf(myWork);
        return 0;
    }
    Failure myFailure;

private:
    std::function<void()> myWork;
};

/* How long a thread is given to settle into its wait before it is interrupted (milliseconds). */
constexpr uint32_t SETTLE_MS = 50;
/* An interrupted wait ends well before this (seconds); the time-outs used are longer. */
constexpr int ENDS_WITHIN_S = 5;

/* The socket's time-out: 0 reads in blocking mode, otherwise it polls. */
class InterruptedRead : public Loopback, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InterruptedRead, EndsAWaitingReadAndLeavesLaterBytesUnread) {
    myServer->setTimeout(GetParam());
    // -2 is neither a byte count nor end of stream, so it shows whether read returned at all.
    int32_t got = -2;
    CSRef<Worker> reader(new Worker([&] {
        char buffer[10];
        got = myServer->read(buffer, sizeof(buffer));
    }));
    reader->start();
    CSThread::sleep(SETTLE_MS);
    auto begin = std::chrono::steady_clock::now();
    // interrupt(false) ends the wait so that read returns 0 without a failure, as at end of
    // stream. The polling case's 60000 ms time-out is far longer than ENDS_WITHIN_S, so an early
    // end must come from the interrupt.
    myServer->interrupt(false);
    reader->join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(ENDS_WITHIN_S));
    EXPECT_EQ(reader->myFailure.code, 0) << reader->myFailure.message;
    EXPECT_EQ(got, 0);
    EXPECT_TRUE(myServer->isInterrupted());

    /* What the peer sends now is not taken as a further request ... */
    myClient->write("late", 4);
    EXPECT_EQ(myServer->read(), -1);
    /* ... while a reply still goes out. */
    myServer->write("reply", 5);
    // The interrupted socket can still send.
    EXPECT_EQ(readExactly(myClient.get(), 5), "reply");
}

INSTANTIATE_TEST_SUITE_P(Modes, InterruptedRead, ::testing::Values(0u, 60000u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             // Names the cases by mode: a time-out of 0 blocks, any other time-out
                             // polls.
                             return info.param ? std::string("Polling") : std::string("Blocking");
                         });

TEST_F(Loopback, InterruptWithSendingEndsAWriteThePeerDoesNotTake) {
    // 60000 ms keeps the write from timing out within ENDS_WITHIN_S, so its end must come from the
    // interrupt.
    myServer->setTimeout(60000);
    CSRef<Worker> writer(new Worker([&] {
        std::string block(1 << 20, 'w');
        for (int i = 0; i < 1024; i++)
            myServer->write(block.data(), (uint32_t)block.size());
    }));
    writer->start();
    CSThread::sleep(SETTLE_MS);
    auto begin = std::chrono::steady_clock::now();
    // interrupt(true) ends the write that is blocked on full buffers with EPIPE or ECONNRESET.
    myServer->interrupt(true);
    writer->join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(ENDS_WITHIN_S));
    EXPECT_THAT(writer->myFailure.code, AnyOf(EPIPE, ECONNRESET)) << writer->myFailure.message;
}

TEST_F(Loopback, AClosedSocketIgnoresInterruptsAndAcceptsAFreshConnection) {
    myServer->interrupt(false);
    myServer->close();
    // Closing clears the interrupted state, and a later interrupt of the closed socket is ignored.
    EXPECT_FALSE(myServer->isInterrupted());
    myServer->interrupt(true);
    EXPECT_FALSE(myServer->isOpen());

    CSRef<CSSocket> client(CSSocket::newSocket());
    client->open("127.0.0.1", (int32_t)myPort);
    // The same object accepts a new connection and reads normally, with no interrupt left over.
    myServer->open(myListener.get());
    EXPECT_FALSE(myServer->isInterrupted());
    client->write("x", 1);
    EXPECT_EQ(myServer->read(), 'x');
}

/* Bytes whose position can be read off: byte i is 'a' + i % 26. */
std::string pattern(size_t size) {
    // For example, byte 27 is 'a' + 1 = 'b', so a range read from a wrong offset fails the
    // comparison.
    std::string bytes(size, 0);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (char)('a' + i % 26);
    return bytes;
}

/* A connection and a file larger than the socket buffers of both ends. */
class SendFile : public Loopback {
protected:
    static constexpr size_t FILE_SIZE = 16 << 20; /* bytes */

    void SetUp() override {
        Loopback::SetUp();
        char name[] = "/tmp/merq-sendfile-XXXXXX";
        // mkstemp creates a file with a unique name. Its descriptor is closed and the content is
        // written through ofstream.
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        myPath = name;
        myContent = pattern(FILE_SIZE);
        std::ofstream(myPath, std::ios::binary) << myContent;
        CSRef<CSString> path(CSString::newString(myPath.c_str()));
        myFile.sf_open(path.get(), true, false);
    }
    void TearDown() override {
        myFile.sf_close();
        std::remove(myPath.c_str());
    }

    std::string myPath;
    std::string myContent;
    CSSysFile myFile;
};

TEST_F(SendFile, SendsTheRangeAndStopsShortAtTheEndOfTheFile) {
    // The cases are the whole file, an inner range, and ranges running past the end: FILE_SIZE -
    // 10 plus 100 sends 10, and offset 1 plus FILE_SIZE sends FILE_SIZE - 1. An offset at the end
    // and a zero count both send nothing.
    const struct {
        uint64_t offset;
        uint64_t count;
        uint64_t sent;
    } cases[] = {
        {0, FILE_SIZE, FILE_SIZE},     {100, 1000, 1000}, {FILE_SIZE - 10, 100, 10},
        {1, FILE_SIZE, FILE_SIZE - 1}, {FILE_SIZE, 5, 0}, {0, 0, 0},
    };
    myServer->setTimeout(60000);
    myClient->setTimeout(60000);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        bool done = false;
        uint64_t sent = 0;
        // The sender runs on its own thread because a range can exceed both buffers, so the client
        // must read at the same time.
        CSRef<Worker> sender(
            new Worker([&] { done = myServer->sendFile(&myFile, c.offset, c.count, &sent); }));
        sender->start();
        // Reads exactly the expected count, so any extra byte is left for the final check.
        std::string received = readExactly(myClient.get(), (size_t)c.sent);
        sender->join();
        EXPECT_EQ(sender->myFailure.code, 0) << sender->myFailure.message;
        EXPECT_TRUE(done);
        EXPECT_EQ(sent, c.sent);
        // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch does not print megabytes of
        // content.
        EXPECT_TRUE(received == myContent.substr((size_t)c.offset, (size_t)c.sent));
    }
    /* Nothing beyond the ranges was sent. */
    myServer->close();
    // Reading -1 once the server has closed shows that no extra bytes were left queued on the
    // connection.
    EXPECT_EQ(myClient->read(), -1);
}

TEST_F(SendFile, TimesOutWhenThePeerStopsReading) {
    myServer->setTimeout(100);
    uint64_t sent = 0;
    Failure failure = failureOf([&] { myServer->sendFile(&myFile, 0, FILE_SIZE, &sent); });
    EXPECT_EQ(failure.code, ETIMEDOUT);
    EXPECT_THAT(failure.message, EndsWith(": '127.0.0.1'"));
    // sent is filled in even when sendFile fails: some bytes went out, but not the whole file.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, (uint64_t)FILE_SIZE);
}

/* ---- Accepting without waiting ---- */

TEST(SocketTryOpen, ReturnsFalseAtOnceWhenNoConnectionWaits) {
    CSRef<CSSocket> listener(CSSocket::newSocket());
    ASSERT_NE(publishOnFreePort(listener.get()), 0u);
    CSRef<CSSocket> socket(CSSocket::newSocket());
    auto begin = std::chrono::steady_clock::now();
    bool accepted = true;
    // accepted starts true, so a false result must come from tryOpen.
    Failure failure = failureOf([&] { accepted = socket->tryOpen(listener.get()); });
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(ENDS_WITHIN_S));
    EXPECT_EQ(failure.code, 0) << failure.message;
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(socket->isOpen());
}

TEST(SocketTryOpen, AcceptsAWaitingConnectionIntoAUsableSocket) {
    CSRef<CSSocket> listener(CSSocket::newSocket());
    uint32_t port = publishOnFreePort(listener.get());
    ASSERT_NE(port, 0u);
    CSRef<CSSocket> client(CSSocket::newSocket());
    client->open("127.0.0.1", (int32_t)port);
    /* The connection may reach the listener's queue a moment after connect returns. */
    CSRef<CSSocket> server(CSSocket::newSocket());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ENDS_WITHIN_S);
    bool accepted = false;
    // Retries every millisecond for up to ENDS_WITHIN_S seconds.
    while (!(accepted = server->tryOpen(listener.get())) && std::chrono::steady_clock::now() < deadline)
        CSThread::sleep(1);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(server->isOpen());
    EXPECT_STREQ(server->identify(), "127.0.0.1");
    EXPECT_NE(server->getPort(), 0u);

    client->write("ping", 4);
    EXPECT_EQ(readExactly(server.get(), 4), "ping");
    server->write("pong", 4);
    EXPECT_EQ(readExactly(client.get(), 4), "pong");

    /* That was the only connection waiting. */
    CSRef<CSSocket> other(CSSocket::newSocket());
    // With the one queued connection taken, tryOpen returns false.
    EXPECT_FALSE(other->tryOpen(listener.get()));
}

TEST(SocketTryOpen, ClosedListenerReportsThePortClosed) {
    CSRef<CSSocket> listener(CSSocket::newSocket());
    ASSERT_NE(publishOnFreePort(listener.get()), 0u);
    listener->close();
    CSRef<CSSocket> socket(CSSocket::newSocket());
    // A closed listener is an error for tryOpen, not a false return.
    EXPECT_EQ(failureOf([&] { socket->tryOpen(listener.get()); }).code, CS_ERR_PORT_CLOSED);
    EXPECT_FALSE(socket->isOpen());
}

TEST(SocketListener, BlockingAcceptWaitsForAConnectionThatComesLater) {
    /* The listening socket does not block, so open() has to wait for a connection itself. */
    CSRef<CSSocket> listener(CSSocket::newSocket());
    uint32_t port = publishOnFreePort(listener.get());
    ASSERT_NE(port, 0u);
    CSRef<CSSocket> server(CSSocket::newSocket());
    // open blocks on this thread until the client connects after SETTLE_MS.
    CSRef<Worker> acceptor(new Worker([&] { server->open(listener.get()); }));
    acceptor->start();
    CSThread::sleep(SETTLE_MS);
    CSRef<CSSocket> client(CSSocket::newSocket());
    client->open("127.0.0.1", (int32_t)port);
    acceptor->join();
    EXPECT_EQ(acceptor->myFailure.code, 0) << acceptor->myFailure.message;
    ASSERT_TRUE(server->isOpen());
    client->write("x", 1);
    EXPECT_EQ(server->read(), 'x');
}

TEST_F(Loopback, ReceiveTimeoutRaisedForTheSocketNamesItsTimeOutAndPeer) {
    myServer->setTimeout(1500);
    // The message carries the socket's own time-out of 1500 ms and its peer's name.
    Failure failure = failureOf([&] { myServer->throwReceiveTimeout(); });
    EXPECT_EQ(failure.code, CS_ERR_RECEIVE_TIMEOUT);
    EXPECT_EQ(failure.message, "Receive timeout: 1500 ms, on: 127.0.0.1");
    /* Raising it leaves the connection as it was. */
    EXPECT_TRUE(myServer->isOpen());
}

} // namespace
