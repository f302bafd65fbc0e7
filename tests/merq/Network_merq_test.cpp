/*
 * Starts the real network layer on a free loopback port and drives it with plain sockets to check
 * how the handler pool grows, waits, serves a backlog and shuts down. Each test writes a config
 * into its temporary directory, loads it into SystemParameters and sends the log to a temporary
 * file that logText reads back. Client sends the ping request and reads until the end of the ping
 * reply, and eventually polls the network's counters, since handlers change them on their own
 * threads. TearDown always shuts the network down, so a failing test leaves no handler running for
 * the next one.
 */
#include "CSLog.h"
#include "CSSys.h"
#include "ConnectionHandler_merq.h"
#include "Network_merq.h"
#include "TestContext.h"
#include "config_merq.h"
#include "dodaz/TempDirectory.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A complete request: the blank line ends the headers and there is no body.
const char PING[] = "GET /ping.xml HTTP/1.1\r\n\r\n";
// readPing counts one reply as complete when this text has arrived.
const char PING_END[] = "Ping OK</message></brimvault>";
/* Bound of every wait in these tests (milliseconds). */
constexpr int WAIT_MS = 10000;

/* Polls `condition` until it holds or WAIT_MS have passed. */
bool eventually(const std::function<bool()> &condition) {
    auto deadline = Clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        // Sleeping 5 ms between checks keeps the loop from spinning while handler threads update
        // the counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* One loopback connection that sends pings and reads their replies. */
class Client {
public:
    // A failed connect leaves myConnected false instead of throwing, so a test can expect a
    // refused connection.
    explicit Client(int port) : myFD(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons((uint16_t)port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        myConnected = connect(myFD, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    }
    ~Client() { close(myFD); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool isConnected() const { return myConnected; }
    bool sendPing() { return sendText(PING, sizeof(PING) - 1); }
    /* The first `length` bytes of a ping: its handler then waits in the middle of the request. */
    bool sendPartialPing(size_t length) { return sendText(PING, length); }
    bool sendText(const char *text, size_t length) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // and a short send counts as failure.
        return send(myFD, text, length, MSG_NOSIGNAL) == (ssize_t)length;
    }
    /* True when a whole ping reply arrives within `timeoutMs`. */
    bool readPing(int timeoutMs = WAIT_MS) {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Bytes after one reply's end stay in myReceived for the next call, so two pings on one
        // connection are read apart.
        while (myReceived.find(PING_END) == std::string::npos) {
            // The remaining time is recomputed on each pass, so timeoutMs bounds the whole wait,
            // not each poll.
            int left =
                (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd entry = {myFD, POLLIN, 0};
            if (left <= 0 || poll(&entry, 1, left) <= 0)
                return false;
            char buffer[4096];
            ssize_t n = recv(myFD, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            myReceived.append(buffer, (size_t)n);
        }
        // Drops everything up to and including the marker; sizeof counts the terminating zero,
        // hence the - 1.
        myReceived.erase(0, myReceived.find(PING_END) + sizeof(PING_END) - 1);
        return true;
    }
    bool ping() { return sendPing() && readPing(); }

private:
    int myFD;
    bool myConnected = false;
    std::string myReceived;
};

class NetworkTest : public TempDirectory {
protected:
    void SetUp() override {
        TempDirectory::SetUp();
        myPort = freeLoopbackPort();
        // 0 means no free port was found, and every test needs one.
        ASSERT_NE(myPort, 0);
        writeFile("data/space-db", "");
        writeFile("merq.config", "server-password = 0123456789ABCDEF0123456789ABCDEF\n"
                                 "repository-size = 1G\n"
                                 "repository-data = " +
                                     at("data") + "\n");
        // Defaults are set before loading so that values from an earlier test's config do not
        // carry over.
        SystemParameters::setDefaults();
        SystemParameters::loadConfig(at("merq.config").c_str());
        myLog = tmpfile();
        // The log goes to the temporary file so logText can search it; TearDown detaches the
        // stream before closing the file.
        CSL.setStream(myLog);
    }
    void TearDown() override {
        MSNetwork::shutDown();
        CSL.setStream(nullptr);
        fclose(myLog);
        TempDirectory::TearDown();
    }

    void startNetwork(uint32_t maxHandlers, uint32_t maxIdle) {
        MSNetwork::startUp(maxHandlers, nullptr, myPort, maxIdle);
        MSNetwork::startNetwork();
    }
    std::string logText() {
        // Flushing puts buffered log text in the file, and rewinding makes every call return the
        // whole log from its start.
        fflush(myLog);
        rewind(myLog);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), myLog)) > 0)
            text.append(buffer, n);
        return text;
    }
    // Counts the handler threads in gHandlers, a check separate from getHandlerCount.
    static uint32_t threads() { return MSNetwork::gHandlers.count(); }

    int myPort = 0;
    FILE *myLog = nullptr;
};

TEST_F(NetworkTest, TheFirstConnectionGrowsThePoolToTwoHandlers) {
    startNetwork(20, 20);
    EXPECT_THAT(logText(),
                HasSubstr("Brimvault Personal Server listening on port " + std::to_string(myPort)));
    // Startup leaves one handler, waiting on the listener with no connection.
    ASSERT_TRUE(eventually([] { return MSNetwork::getHandlerCount() == 1 && threads() == 1; }));
    Client client(myPort);
    ASSERT_TRUE(client.ping());
    // That handler took the connection while no other handler waited, so it started a second one.
    ASSERT_TRUE(eventually([] { return MSNetwork::getHandlerCount() == 2 && threads() == 2; }));
    /* The idle connection holds no handler: one waits for work, the other for the turn. */
    ASSERT_TRUE(eventually([] { return MSNetwork::getWaitingCount() == 1; }));
    ASSERT_TRUE(client.ping());
    ASSERT_TRUE(eventually([] { return MSNetwork::getWaitingCount() == 1; }));
    EXPECT_EQ(MSNetwork::getHandlerCount(), 2u);
    EXPECT_EQ(MSNetwork::getConnectionCount(), 1u);
}

/* Three handlers: the first two took a connection while nobody else waited, so each started one more. */
void growToThreeHandlers(int port) {
    Client first(port);
    /* A request that is not complete keeps the first handler busy while the second connection comes. */
    ASSERT_TRUE(first.sendPartialPing(5));
    ASSERT_TRUE(eventually([] { return MSNetwork::getHandlerCount() == 2; }));
    Client second(port);
    ASSERT_TRUE(second.ping());
    // The second handler also took a connection with nobody waiting, so a third one starts.
    ASSERT_TRUE(eventually([] { return MSNetwork::getHandlerCount() == 3; }));
    // The rest of the ping completes the first request, so its handler replies.
    ASSERT_TRUE(first.sendText(PING + 5, sizeof(PING) - 1 - 5));
    ASSERT_TRUE(first.readPing());
}

TEST_F(NetworkTest, ThePoolStopsAtTheMaximumAndTheBacklogIsServedLater) {
    startNetwork(3, 3);
    std::vector<std::unique_ptr<Client>> clients;
    // Five clients against a maximum of three handlers: two connections wait in the listen
    // backlog.
    for (int i = 0; i < 5; i++) {
        clients.push_back(std::make_unique<Client>(myPort));
        ASSERT_TRUE(clients.back()->isConnected());
        ASSERT_TRUE(clients.back()->sendPing());
    }
    int served = 0;
    for (auto &client : clients)
        served += client->readPing(300) ? 1 : 0;
    EXPECT_EQ(served, 3);
    EXPECT_EQ(MSNetwork::getHandlerCount(), 3u);
    EXPECT_EQ(threads(), 3u);
    /* Each leaving client frees a handler for one waiting in the backlog. */
    clients.erase(clients.begin(), clients.begin() + 2);
    for (size_t i = 1; i < clients.size(); i++)
        EXPECT_TRUE(clients[i]->readPing()) << i;
    EXPECT_EQ(MSNetwork::getHandlerCount(), 3u);
}

TEST_F(NetworkTest, NoHandlerRunsWithAMaximumOfZero) {
    // The socket still listens, so connect succeeds, but no handler ever reads the request.
    startNetwork(0, 20);
    Client client(myPort);
    ASSERT_TRUE(client.isConnected());
    ASSERT_TRUE(client.sendPing());
    EXPECT_FALSE(client.readPing(300));
    EXPECT_EQ(MSNetwork::getHandlerCount(), 0u);
    EXPECT_EQ(threads(), 0u);
}

TEST_F(NetworkTest, ShutdownEndsWaitingAndAcceptingHandlersAtOnce) {
    startNetwork(5, 5);
    growToThreeHandlers(myPort);
    /* The holder waits for work, the two others for the turn once the clients' connections closed. */
    ASSERT_TRUE(eventually([] {
        return MSNetwork::getConnectionCount() == 0 && MSNetwork::getWaitingCount() == 2 && threads() == 3;
    }));
    auto begin = Clock::now();
    // shutDown must wake handlers waiting for work or for the turn at once; the 1500 ms bound
    // shows that none runs out a timeout.
    MSNetwork::shutDown();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
    EXPECT_LT(took, 1500);
    EXPECT_EQ(threads(), 0u);
    EXPECT_EQ(MSNetwork::getHandlerCount(), 0u);
    std::string log = logText();
    EXPECT_THAT(log, HasSubstr("Brimvault Personal Server no longer published\n"));
    EXPECT_THAT(log, ::testing::Not(HasSubstr("[Error]")));
    // The listening socket is closed, so a new connect is refused.
    Client late(myPort);
    EXPECT_FALSE(late.isConnected());
    /* A second shutdown finds nothing to do and logs nothing. */
    MSNetwork::shutDown();
    // Comparing the whole log proves the second call added nothing.
    EXPECT_EQ(logText(), log);
}

TEST_F(NetworkTest, HandlersWaitingTooLongAreRetiredDownToTheIdleLimit) {
    startNetwork(5, 1);
    growToThreeHandlers(myPort);
    /* Taking a closed connection counts as work: wait until both are gone. */
    ASSERT_TRUE(eventually([] {
        return MSNetwork::getConnectionCount() == 0 && MSNetwork::getWaitingCount() == 2 && threads() == 3;
    }));
    // Every handler's lastAcceptTime is still recent, so none may be retired yet.
    EXPECT_FALSE(MSNetwork::killListener()) << "nobody has waited long enough";
    {
        CSScopedLock guard(&MSNetwork::gHandlers);
        // Backdating by RETIRE_AFTER plus 5 seconds makes every handler old enough; holding the
        // pool's lock keeps the list from changing during the walk.
        int64_t longAgo = CSSys::sys_time() - MSNetwork::RETIRE_AFTER - 5;
        // Each member of gHandlers is a CSThread that is a connection handler, hence the two
        // casts.
        for (CSObject *member = MSNetwork::gHandlers.getFront(); member; member = member->getPrevLink())
            static_cast<MSConnectionHandler *>(static_cast<CSThread *>(member))->lastAcceptTime = longAgo;
    }
    // Each call retires one waiting handler, so two calls bring three down to the holder of the
    // listener.
    EXPECT_TRUE(MSNetwork::killListener());
    EXPECT_TRUE(MSNetwork::killListener());
    /* The holder of the listener is never retired, and the pool keeps serving. */
    EXPECT_FALSE(MSNetwork::killListener());
    EXPECT_EQ(threads(), 1u);
    EXPECT_EQ(MSNetwork::getHandlerCount(), 1u);
    Client client(myPort);
    EXPECT_TRUE(client.ping());
}

TEST_F(NetworkTest, APortInUseFailsTheStartUp) {
    int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)myPort);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Holding the port on INADDR_ANY makes the network's own bind fail with EADDRINUSE.
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    EXPECT_EQ(errorOf([&] { MSNetwork::startUp(3, nullptr, myPort, 3); }), EADDRINUSE);
    close(blocker);
    MSNetwork::shutDown();
    // After a failed start the shutdown must not log the unpublish line.
    EXPECT_THAT(logText(), ::testing::Not(HasSubstr("no longer published")));
    /* The network can start once the port is free. */
    startNetwork(2, 2);
    Client client(myPort);
    EXPECT_TRUE(client.ping());
}

TEST_F(NetworkTest, AMissingMimeTypesFileFailsTheStartUp) {
    std::string missing = at("none.types");
    // startUp fails with ENOENT when the MIME file is missing and logs the same message as
    // loadFile.
    EXPECT_EQ(errorOf([&] { MSNetwork::startUp(3, missing.c_str(), myPort, 3); }), ENOENT);
    EXPECT_THAT(logText(), HasSubstr("Cannot find MIME/File extension mapping file: '" + missing + "'"));
}

TEST_F(NetworkTest, TheMimeTableIsKeptUntilShutdown) {
    writeFile("mime.types", "image/jpeg jpg\n");
    MSNetwork::startUp(1, at("mime.types").c_str(), myPort, 1);
    // Lookups use the table loaded by startUp and ignore case, as in the MIME tests.
    ASSERT_NE(MSNetwork::getMimeType("JPG"), nullptr);
    EXPECT_STREQ(MSNetwork::getMimeType("jpg")->getCString(), "image/jpeg");
    EXPECT_EQ(MSNetwork::getMimeType("png"), nullptr);
    EXPECT_EQ(MSNetwork::getMimeType(nullptr), nullptr);
    MSNetwork::shutDown();
    // After shutDown the table is gone, so every lookup gives null.
    EXPECT_EQ(MSNetwork::getMimeType("jpg"), nullptr);
}

} // namespace
