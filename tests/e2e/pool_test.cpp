#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"
#include "e2e/SpaceSession.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;
using namespace serving;

namespace {

using PoolTest = MerqServer;

/* How long a client waits to see that no reply comes (milliseconds). */
constexpr int NO_REPLY_WAIT_MS = 700;

/* A client whose keep-alive connection stays open after its first reply, counting against the maximum. */
std::unique_ptr<HttpClient> busyClient(int port) {
    auto client = std::make_unique<HttpClient>(port);
    HttpReply reply;
    EXPECT_TRUE(client->connect());
    EXPECT_TRUE(client->request(get("/ping.xml"), &reply)) << client->error();
    EXPECT_EQ(reply.body, pingDocument());
    return client;
}

TEST_F(PoolTest, HandlersServeAtMostTheMaximumAndTheBacklogWaits) {
    addConfigLine("maximum-connections = 3");
    ASSERT_TRUE(start());
    std::vector<std::unique_ptr<HttpClient>> busy;
    for (int i = 0; i < 3; i++)
        busy.push_back(busyClient(port()));

    /* The server is at its maximum of open connections: the fourth waits in the backlog unread. */
    HttpClient fourth(port(), NO_REPLY_WAIT_MS);
    ASSERT_TRUE(fourth.connect());
    ASSERT_TRUE(fourth.send(get("/PING.XML")));
    HttpReply reply;
    EXPECT_FALSE(fourth.readReply(&reply));

    /* A client leaves: the server accepts and serves the waiting one. */
    busy[0]->close();
    fourth.setTimeout(HttpClient::DEFAULT_TIMEOUT_MS);
    ASSERT_TRUE(fourth.readReply(&reply)) << fourth.error();
    EXPECT_EQ(reply.body, pingDocument());

    /* The other two connections are still served. */
    for (size_t i = 1; i < busy.size(); i++) {
        ASSERT_TRUE(busy[i]->request(get("/ping.xml"), &reply)) << busy[i]->error();
        EXPECT_EQ(reply.body, pingDocument());
    }
}

/* Threads of the running server: its handlers plus the main and system threads. */
size_t threadCount(pid_t pid) {
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)entry;
        count++;
    }
    return count;
}

TEST_F(PoolTest, IdleKeepAliveConnectionsHoldNoHandler) {
    addConfigLine("maximum-connections = 20");
    ASSERT_TRUE(start());
    size_t before = threadCount(pid());
    std::vector<std::unique_ptr<HttpClient>> idle;
    for (int i = 0; i < 10; i++)
        idle.push_back(busyClient(port()));
    /* Served one after another, ten open connections needed no more than a few handlers. */
    EXPECT_LE(threadCount(pid()), before + 3);
    for (int round = 0; round < 2; round++) {
        for (auto &client : idle) {
            HttpReply reply;
            ASSERT_TRUE(client->request(get("/ping.xml"), &reply)) << client->error();
            EXPECT_EQ(reply.body, pingDocument());
        }
    }
    EXPECT_LE(threadCount(pid()), before + 3);
}

TEST_F(PoolTest, ManyKeepAliveClientsGetEveryReplyInTurn) {
    constexpr int CLIENTS = 12;
    constexpr int ROUNDS = 150;
    addConfigLine("maximum-connections = 8");
    ASSERT_TRUE(start());
    /* More clients than connections: the last ones wait in the backlog until earlier ones are done. */
    std::vector<std::string> failures(CLIENTS);
    std::vector<std::thread> threads;
    for (int c = 0; c < CLIENTS; c++) {
        threads.emplace_back([this, c, &failures] {
            HttpClient client(port());
            if (!client.connect()) {
                failures[c] = "no connection";
                return;
            }
            for (int round = 0; round < ROUNDS && failures[c].empty(); round++) {
                /* Every third round sends two requests at once: the second must wait its turn. */
                int burst = round % 3 == 0 ? 2 : 1;
                std::string bytes;
                for (int i = 0; i < burst; i++)
                    bytes += get(i == 0 ? "/ping.xml" : "/PING.XML");
                if (!client.send(bytes))
                    failures[c] = "send: " + client.error();
                for (int i = 0; i < burst && failures[c].empty(); i++) {
                    HttpReply reply;
                    if (!client.readReply(&reply))
                        failures[c] = "round " + std::to_string(round) + ": " + client.error();
                    else if (reply.status != 200 || reply.body != pingDocument())
                        failures[c] = "round " + std::to_string(round) + ": " + reply.body;
                }
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    for (int c = 0; c < CLIENTS; c++)
        EXPECT_EQ(failures[c], "") << "client " << c;
}

TEST_F(PoolTest, NoConnectionIsServedWithoutHandlers) {
    addConfigLine("maximum-connections = 0");
    ASSERT_TRUE(start());
    HttpClient client(port(), NO_REPLY_WAIT_MS);
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send(get("/ping.xml")));
    HttpReply reply;
    EXPECT_FALSE(client.readReply(&reply));
    EXPECT_TRUE(stop());
    EXPECT_THAT(logText(), HasSubstr("Brimvault Personal Server no longer published\n"));
}

TEST_F(PoolTest, StopEndsHandlersWaitingForTheirTurnOrBlockedInAccept) {
    addConfigLine("maximum-connections = 4");
    /* Even the verbose log holds no error for the accept that the closed port ends. */
    addConfigLine("verbose = yes");
    ASSERT_TRUE(start());
    EXPECT_THAT(logText(),
                HasSubstr("Brimvault Personal Server listening on port " + std::to_string(port()) + "\n"));
    /* Two connections served one after another grow the pool: one handler holds the listener, the
     * others wait for the turn. */
    for (int i = 0; i < 3; i++)
        busyClient(port());
    auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop());
    auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    /* A waiting handler looks at its stop flag every 2 s at the latest. */
    EXPECT_LT(took.count(), 4000);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_THAT(logText(), HasSubstr("Brimvault Personal Server no longer published\n"));
}

class StopTest : public MerqServer {
protected:
    /* SIGTERM; the milliseconds until the server has ended (fails the test when it does not). */
    long timedStop() {
        auto begin = std::chrono::steady_clock::now();
        EXPECT_TRUE(stop());
        return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                           begin)
            .count();
    }
};

/* A stop takes effect in about this time, whatever the clients do (milliseconds). */
constexpr long STOP_BOUND_MS = 3000;

TEST_F(StopTest, IdleAndSilentConnectionsDoNotHoldUpTheStop) {
    /* The default connection time-out (120 s) would otherwise keep each handler in its read. */
    addConfigLine("maximum-connections = 5");
    ASSERT_TRUE(start());
    auto idle = busyClient(port());
    HttpClient silent(port());
    ASSERT_TRUE(silent.connect());
    HttpClient partial(port());
    ASSERT_TRUE(partial.connect());
    ASSERT_TRUE(partial.send("GET /ping.xml HTTP/1.1\r\nHost: merq\r\n"));
    /* Connections are accepted in order: once this one is answered, the two before it have handlers. */
    auto last = busyClient(port());

    EXPECT_LT(timedStop(), STOP_BOUND_MS);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_THAT(logText(), HasSubstr("Brimvault Personal Server no longer published\n"));
    EXPECT_TRUE(idle->waitClosedByPeer());
    EXPECT_TRUE(silent.waitClosedByPeer());
    EXPECT_TRUE(partial.waitClosedByPeer());
    EXPECT_TRUE(last->waitClosedByPeer());
}

TEST_F(StopTest, AClientThatStopsReadingADownloadDoesNotHoldUpTheStop) {
    writeFile(dataDir() + "/space-db", spaceDatabase({17}));
    std::filesystem::create_directories(dataDir() + "/17");
    /* Far more than the socket buffers of both ends take in. */
    writeFile(dataDir() + "/17/big.bin", std::string(64 << 20, 'd'));
    ASSERT_TRUE(start());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)), 0);
    std::string request = get(PREFIX + "17/big.bin");
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), (ssize_t)request.size());
    /* The reply has begun: the handler is sending, and soon waits for a reader that never comes. */
    struct pollfd entry = {fd, POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, HttpClient::DEFAULT_TIMEOUT_MS), 1);

    EXPECT_LT(timedStop(), STOP_BOUND_MS);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_THAT(logText(), HasSubstr("Brimvault Personal Server no longer published\n"));
    close(fd);
}

TEST_F(StopTest, AnUploadInProgressEndsAsAnUploadCutShort) {
    writeConfig();
    TestSpace space = createTestSpaces(configPath(), 1)[0];
    ASSERT_TRUE(start());
    SpaceSession session(port(), space, true);
    const std::string file = dataDir() + "/" + std::to_string(space.id) + "/cut.bin";
    std::string reply;
    std::thread uploader([&] {
        reply = rawExchange(port(), session.sessionHead("PUT", "cut.bin", 100000) + std::string(30000, 'c'));
    });
    /* The upload has made its file and waits for the rest of the body. */
    for (int i = 0; i < 1000 && !fileExists(file); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fileExists(file));

    EXPECT_LT(timedStop(), STOP_BOUND_MS);
    uploader.join();
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_THAT(logText(), HasSubstr("Brimvault Personal Server no longer published\n"));
    /* The client learns that its upload failed, and the file holds a part of what was sent, as after
     * any upload cut short. */
    EXPECT_EQ(element(reply, "message"), "Unexpected end of HTTP body");
    std::string kept = readFile(file);
    EXPECT_LE(kept.size(), 30000u);
    EXPECT_EQ(kept, std::string(kept.size(), 'c'));
}

TEST_F(PoolTest, APortInUseStopsTheStart) {
    ASSERT_TRUE(start());
    MerqRunResult second =
        run({"-d", "-c", configPath(), "-m", mimeTypesPath(), "-p", dir() + "/second.pid"});
    EXPECT_EQ(second.status, 1);
    EXPECT_THAT(second.out + second.err, HasSubstr("[Error]"));
    expectError("");
    /* The running server is not disturbed. */
    HttpClient client(port());
    HttpReply reply;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.request(get("/ping.xml"), &reply));
    EXPECT_EQ(reply.body, pingDocument());
}

} // namespace
