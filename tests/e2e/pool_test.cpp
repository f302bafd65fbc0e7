#include "TestContext.h"
#include "e2e/HttpClient.h"
#include "e2e/MerqServer.h"
#include "e2e/ServingHelpers.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using namespace serving;

namespace {

using PoolTest = MerqServer;

/* How long a client waits to see that no reply comes (milliseconds). */
constexpr int NO_REPLY_WAIT_MS = 700;

/* A client whose connection keeps one handler busy after its first reply. */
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

    /* The fourth connection is taken into the backlog, but no handler is free to read it. */
    HttpClient fourth(port(), NO_REPLY_WAIT_MS);
    ASSERT_TRUE(fourth.connect());
    ASSERT_TRUE(fourth.send(get("/PING.XML")));
    HttpReply reply;
    EXPECT_FALSE(fourth.readReply(&reply));

    /* A busy client leaves: its handler takes the turn and serves the waiting one. */
    busy[0]->close();
    fourth.setTimeout(HttpClient::DEFAULT_TIMEOUT_MS);
    ASSERT_TRUE(fourth.readReply(&reply)) << fourth.error();
    EXPECT_EQ(reply.body, pingDocument());

    /* The other two connections are still served by their handlers. */
    for (size_t i = 1; i < busy.size(); i++) {
        ASSERT_TRUE(busy[i]->request(get("/ping.xml"), &reply)) << busy[i]->error();
        EXPECT_EQ(reply.body, pingDocument());
    }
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
