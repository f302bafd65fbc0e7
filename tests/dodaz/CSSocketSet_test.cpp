#include "CSSocket.h"
#include "CSSocketSet.h"
#include "CSThread.h"
#include "TestContext.h"
#include "TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <utility>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

namespace {

/* How long a wait that must report something may take at most (milliseconds); a healthy run takes less than
 * one. */
constexpr int32_t PATIENCE_MS = 10000;
/* How long a wait that must report nothing is given to (wrongly) report (milliseconds). */
constexpr int32_t GRACE_MS = 50;
/* How long a thread is given to settle into its wait before it is interrupted (milliseconds). */
constexpr uint32_t SETTLE_MS = 50;
/* Connections the fixture can hold. */
constexpr int CONNECTIONS = 3;
/* Room for more reports than any test expects. */
constexpr uint32_t ROOM = 8;

/* Runs `work` on a thread of its own, with a thread context as the server's threads have. */
class Worker : public CSThread {
public:
    explicit Worker(std::function<void()> work) : myWork(std::move(work)) {}
    uint32_t run() override {
        myWork();
        return 0;
    }

private:
    std::function<void()> myWork;
};

/* A listener, connections to it (client and accepted server side) and a set to watch them. */
class SocketSetTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int attempt = 0; attempt < 20 && myPort == 0; attempt++) {
            int port = freeLoopbackPort();
            if (port && errorOf([&] { myListener->publish(nullptr, port); }) == 0)
                myPort = port;
        }
        ASSERT_NE(myPort, 0);
    }

    /* Connects client `i` and accepts its server side. */
    void connect(int i) {
        myClients[i]->open("127.0.0.1", myPort);
        myServers[i]->open(myListener.get());
    }

    /* The tags of one wait with room for `capacity` reports. */
    std::vector<void *> waitFor(uint32_t capacity, int32_t milliseconds, CSSocketSet *set = nullptr) {
        std::vector<void *> tags(capacity);
        uint32_t count = (set ? set : mySet.get())->wait(tags.data(), capacity, milliseconds);
        EXPECT_LE(count, capacity);
        tags.resize(count);
        return tags;
    }

    /*
     * Returns once the server sides 0 .. count-1 have input, seen through a
     * set of their own, so that a test of mySet does not depend on how fast
     * the bytes cross the loopback.
     */
    void awaitInput(int count) {
        CSRef<CSSocketSet> probe(CSSocketSet::newSet());
        for (int i = 0; i < count; i++)
            probe->add(myServers[i].get(), tag(i));
        std::set<void *> seen;
        auto deadline = Clock::now() + std::chrono::milliseconds(PATIENCE_MS);
        while ((int)seen.size() < count && Clock::now() < deadline)
            for (void *t : waitFor(ROOM, PATIENCE_MS, probe.get()))
                seen.insert(t);
        ASSERT_EQ((int)seen.size(), count);
    }

    void *tag(int i) { return &myTags[i]; }

    CSRef<CSSocket> myListener{CSSocket::newSocket()};
    CSRef<CSSocket> myClients[CONNECTIONS] = {CSRef<CSSocket>(CSSocket::newSocket()),
                                              CSRef<CSSocket>(CSSocket::newSocket()),
                                              CSRef<CSSocket>(CSSocket::newSocket())};
    CSRef<CSSocket> myServers[CONNECTIONS] = {CSRef<CSSocket>(CSSocket::newSocket()),
                                              CSRef<CSSocket>(CSSocket::newSocket()),
                                              CSRef<CSSocket>(CSSocket::newSocket())};
    CSRef<CSSocketSet> mySet{CSSocketSet::newSet()};
    int myTags[CONNECTIONS + 1] = {};
    int myPort = 0;
};

TEST_F(SocketSetTest, ConnectionIsReportedOnceUntilRearmed) {
    connect(0);
    mySet->add(myServers[0].get(), tag(0));
    EXPECT_THAT(waitFor(ROOM, 0), IsEmpty());

    myClients[0]->write("x", 1);
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(0)));
    /* The byte is still unread, yet the report was used up. */
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());

    mySet->rearm(myServers[0].get(), tag(0));
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(0)));

    /* Rearmed with nothing to read, it waits for the next input. */
    EXPECT_EQ(myServers[0]->read(), 'x');
    mySet->rearm(myServers[0].get(), tag(0));
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());
    myClients[0]->write("y", 1);
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(0)));
    EXPECT_EQ(myServers[0]->read(), 'y');
}

TEST_F(SocketSetTest, RearmCanChangeTheTag) {
    connect(0);
    mySet->add(myServers[0].get(), tag(0));
    myClients[0]->write("x", 1);
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(0)));
    mySet->rearm(myServers[0].get(), tag(1));
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(1)));
}

TEST_F(SocketSetTest, PeerThatClosesIsReported) {
    connect(0);
    connect(1);
    mySet->add(myServers[0].get(), tag(0));
    mySet->add(myServers[1].get(), tag(1));
    myClients[1]->close();
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(1)));
    EXPECT_EQ(myServers[1]->read(), -1);
}

TEST_F(SocketSetTest, ListenerIsReportedWhileConnectionsWaitAndItIsEnabled) {
    mySet->addListener(myListener.get(), tag(CONNECTIONS));
    EXPECT_THAT(waitFor(ROOM, 0), IsEmpty());

    myClients[0]->open("127.0.0.1", myPort);
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(CONNECTIONS)));
    /* Not a single report: it goes on while the connection waits. */
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(CONNECTIONS)));

    mySet->enableListener(myListener.get(), tag(CONNECTIONS), false);
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());
    mySet->enableListener(myListener.get(), tag(CONNECTIONS), true);
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(CONNECTIONS)));

    ASSERT_TRUE(myServers[0]->tryOpen(myListener.get()));
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());
}

TEST_F(SocketSetTest, RemoveDropsAReportNotYetCollected) {
    for (int i = 0; i < CONNECTIONS; i++)
        connect(i);
    mySet->add(myServers[0].get(), tag(0));
    mySet->add(myServers[1].get(), tag(1));
    myClients[0]->write("x", 1);
    myClients[1]->write("y", 1);
    awaitInput(2);

    mySet->remove(myServers[0].get());
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(1)));
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());

    /* Removing twice, or a socket never added, is no error; a removed socket can come back. */
    mySet->remove(myServers[0].get());
    mySet->remove(myServers[2].get());
    mySet->add(myServers[0].get(), tag(2));
    EXPECT_THAT(waitFor(ROOM, PATIENCE_MS), ElementsAre(tag(2)));
}

TEST_F(SocketSetTest, WaitTimesOutWithNothingReady) {
    connect(0);
    mySet->add(myServers[0].get(), tag(0));
    auto start = Clock::now();
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(GRACE_MS - 5));
    EXPECT_LT(waited, std::chrono::milliseconds(PATIENCE_MS));
    EXPECT_FALSE(mySet->isInterrupted());
}

TEST_F(SocketSetTest, InterruptEndsAWaitInAnotherThreadAndEveryLaterWait) {
    connect(0);
    mySet->add(myServers[0].get(), tag(0));
    std::vector<void *> reported{tag(1)};
    CSRef<Worker> waiter(new Worker([&] { reported = waitFor(ROOM, -1); }));
    waiter->start();
    CSThread::sleep(SETTLE_MS);
    auto begin = Clock::now();
    mySet->interrupt();
    waiter->join();
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(PATIENCE_MS));
    EXPECT_THAT(reported, IsEmpty());
    EXPECT_TRUE(mySet->isInterrupted());

    /* Waits without limit return at once from now on, with the members that are ready. */
    EXPECT_THAT(waitFor(ROOM, -1), IsEmpty());
    myClients[0]->write("x", 1);
    awaitInput(1);
    EXPECT_THAT(waitFor(ROOM, -1), ElementsAre(tag(0)));
    EXPECT_THAT(waitFor(ROOM, -1), IsEmpty());
}

TEST_F(SocketSetTest, CapacityBoundsOneWaitAndTheRestComesWithTheNext) {
    for (int i = 0; i < CONNECTIONS; i++) {
        connect(i);
        mySet->add(myServers[i].get(), tag(i));
        myClients[i]->write("x", 1);
    }
    awaitInput(CONNECTIONS);

    std::vector<void *> first = waitFor(2, PATIENCE_MS);
    std::vector<void *> second = waitFor(2, PATIENCE_MS);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 1u);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_THAT(first, UnorderedElementsAre(tag(0), tag(1), tag(2)));
    EXPECT_THAT(waitFor(ROOM, GRACE_MS), IsEmpty());
}

} // namespace
