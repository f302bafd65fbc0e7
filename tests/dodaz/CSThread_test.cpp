/*
 * Exercises CSLock and CSSync locking and waiting, CSThread start and join, CSThreadList
 * membership and bulk stop, and the CSDaemon work loop. Threads are FunctionThread objects running
 * a test lambda; daemons are CountingDaemon objects whose counters the main thread reads while
 * they run. The main thread polls with eventually(), bounded by kPatience, and sleeps kGrace when
 * it must show that something did not happen. Lambdas capture locals by reference, so each test
 * joins or stops its threads before returning.
 */
#include "TestContext.h"
#include "TestSupport.h"

#include "CSLog.h"
#include "CSMutex.h"
#include "CSThread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

namespace {

/* Generous bound for anything a test waits for; a healthy run takes milliseconds. */
constexpr auto kPatience = std::chrono::seconds(10);
/* How long a test gives another thread to (wrongly) get ahead. */
constexpr auto kGrace = std::chrono::milliseconds(30);

// Polls every millisecond and gives up after kPatience, so a hang turns into a failed expectation
// instead of a stuck test run.
bool eventually(const std::function<bool()> &condition) {
    auto deadline = Clock::now() + kPatience;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

long long millisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

/* A thread that runs a given function. */
class FunctionThread : public CSThread {
public:
    // A null list starts the thread outside any CSThreadList; the body receives the thread itself
    // so it can compare it with getSelf().
    FunctionThread(CSThreadList *list, std::function<uint32_t(FunctionThread *)> body)
        : CSThread(list), myBody(std::move(body)) {}
    uint32_t run() override { return myBody(this); }

private:
    std::function<uint32_t(FunctionThread *)> myBody;
};

/* A daemon that counts its passes and lets a test decide what each pass does. */
class CountingDaemon : public CSDaemon {
public:
    CountingDaemon(CSThreadList *list, uint64_t waitMilliseconds) : CSDaemon(list, waitMilliseconds) {}

    // The pass is counted before the work runs, so a pass that throws is still counted. Returning
    // true makes the daemon wait for its period; returning false runs the next pass at once. With
    // a period of 0 the wait lasts until the daemon is woken.
    bool doWork() override {
        int pass = ++myPasses;
        return myWork ? myWork(pass) : true;
    }
    uint32_t completeWork() override {
        myCompleted = true;
        // stop() and join() hand back this value, which lets the tests tell that completion ran.
        return 7;
    }
    bool handleException() override {
        myExceptions++;
        // Going on calls the base handler, which logs the exception and keeps the loop alive;
        // returning false ends the loop without it.
        return myGoOnAfterException ? CSDaemon::handleException() : false;
    }

    // Set before start(); left empty, every pass asks to wait.
    std::function<bool(int)> myWork;
    bool myGoOnAfterException = true;
    // Atomic because the daemon thread writes these while the test thread polls them.
    std::atomic<int> myPasses{0};
    std::atomic<int> myExceptions{0};
    std::atomic<bool> myCompleted{false};
};

} // namespace

/* Recursive locking is out of reach of the static lock analysis. */
static void checkRecursiveLock() CS_NO_THREAD_SAFETY_ANALYSIS {
    CSLock lock;
    std::atomic<bool> acquired{false};
    // Starts true so the other thread has to actively report that it does not own the lock.
    std::atomic<bool> otherSawOwner{true};
    // Locking twice from the owner must not deadlock, and the other thread must then wait for two
    // unlocks.
    lock.lock();
    lock.lock();
    EXPECT_TRUE(lock.haveLock());
    CSRef<FunctionThread> other(new FunctionThread(nullptr, [&](FunctionThread *) -> uint32_t {
        otherSawOwner = lock.haveLock();
        lock.lock();
        acquired = true;
        lock.unlock();
        return 0;
    }));
    other->start();
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(acquired);
    // After one unlock the owner still holds the lock and the other thread stays blocked through a
    // second grace period.
    lock.unlock();
    EXPECT_TRUE(lock.haveLock());
    std::this_thread::sleep_for(kGrace);
    EXPECT_FALSE(acquired);
    lock.unlock();
    EXPECT_FALSE(lock.haveLock());
    other->join();
    EXPECT_TRUE(acquired);
    EXPECT_FALSE(otherSawOwner);
}

TEST(Lock, RecursiveLockIsFreeOnlyAfterBothUnlocks) {
    checkRecursiveLock();
}

// The sync is locked twice before a 50 ms wait, which must return no sooner than 50 ms and with
// the lock held again.
static void checkTimedWait() CS_NO_THREAD_SAFETY_ANALYSIS {
    CSSync sync;
    sync.lock();
    sync.lock();
    auto start = Clock::now();
    sync.wait(50);
    long long waited = millisecondsSince(start);
    EXPECT_GE(waited, 50);
    EXPECT_LT(waited, 5000);
    EXPECT_TRUE(sync.haveLock());
    /* The recursion count came back too: one unlock leaves it held. */
    sync.unlock();
    EXPECT_TRUE(sync.haveLock());
    sync.unlock();
    EXPECT_FALSE(sync.haveLock());
}

TEST(Sync, TimedWaitReturnsAfterTheTimeOutHoldingTheLockAgain) {
    checkTimedWait();
}

// The waiter loops on ready so only the real signal ends its wait; the main thread setting ready
// under the same lock proves the waiter released it while waiting. join returns 1 only if the
// waiter held the lock again after waking.
TEST(Sync, WaitingThreadIsWokenAndOthersCanLockMeanwhile) {
    CSSync sync;
    bool ready = false; /* guarded by sync */
    std::atomic<bool> waiting{false};
    CSRef<FunctionThread> waiter(new FunctionThread(nullptr, [&](FunctionThread *) -> uint32_t {
        CSScopedLock guard(&sync);
        waiting = true;
        while (!ready)
            sync.wait();
        return sync.haveLock() ? 1 : 0;
    }));
    waiter->start();
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    {
        /* The waiter gave the lock up while it waits. */
        CSScopedLock guard(&sync);
        ready = true;
        sync.wakeup();
    }
    EXPECT_EQ(waiter->join(), 1u);
}

TEST(Sync, WakeupOneReleasesOneWaiterOnly) {
    CSSync sync;
    int waiting = 0; /* guarded by sync */
    int woken = 0;   /* guarded by sync */
    auto body = [&](FunctionThread *) -> uint32_t {
        CSScopedLock guard(&sync);
        waiting++;
        /* One wait, no condition loop: a wake-up meant for the other waiter would show here. */
        sync.wait((uint64_t)std::chrono::milliseconds(kPatience).count());
        woken++;
        return 0;
    };
    CSRef<FunctionThread> first(new FunctionThread(nullptr, body));
    CSRef<FunctionThread> second(new FunctionThread(nullptr, body));
    first->start();
    second->start();
    // The counters are guarded by sync, so they are read under it.
    auto count = [&](int *counter) {
        CSScopedLock guard(&sync);
        return *counter;
    };
    /* A waiter counts itself under the lock and holds it until it waits, so both now wait. */
    ASSERT_TRUE(eventually([&] { return count(&waiting) == 2; }));

    // After the first wakeupOne exactly one waiter may finish, even after a grace period; a second
    // call releases the other.
    sync.wakeupOne();
    EXPECT_TRUE(eventually([&] { return count(&woken) >= 1; }));
    std::this_thread::sleep_for(kGrace);
    EXPECT_EQ(count(&woken), 1);

    sync.wakeupOne();
    EXPECT_TRUE(eventually([&] { return count(&woken) == 2; }));
    first->join();
    second->join();
}

// Inside run, getSelf() and the current context are the thread object, and its native handle is
// the calling pthread. join returns run's result once and 0 after that, and afterwards the test's
// CSRef is the only reference left.
TEST(Thread, StartRunsAndJoinReturnsTheResult) {
    std::atomic<bool> sawSelf{false}, sawNative{false};
    CSRef<FunctionThread> thread(new FunctionThread(nullptr, [&](FunctionThread *me) -> uint32_t {
        sawSelf = CSThread::getSelf() == me && CSThreadContext::current() == me;
        sawNative = pthread_equal(pthread_self(), me->getNativeThread());
        return 42;
    }));
    thread->start();
    /* Started without a list, it still reported running, so start() returned. */
    EXPECT_TRUE(thread->isRunning());
    EXPECT_EQ(thread->join(), 42u);
    EXPECT_EQ(thread->join(), 0u);
    EXPECT_TRUE(sawSelf);
    EXPECT_TRUE(sawNative);
    EXPECT_EQ(thread->getRetainCount(), 1u);
}

// While the thread runs the list counts it and, under the list's own lock, holds it at the front;
// after join the list is empty and its reference has been released.
TEST(Thread, ListHoldsTheThreadWhileItRuns) {
    CSThreadList list;
    std::atomic<bool> finish{false};
    CSRef<FunctionThread> thread(new FunctionThread(&list, [&](FunctionThread *) -> uint32_t {
        while (!finish)
            CSThread::sleep(1);
        return 0;
    }));
    thread->start();
    EXPECT_EQ(list.count(), 1u);
    {
        CSScopedLock guard(&list);
        EXPECT_EQ(list.getFront(), thread.get());
    }
    finish = true;
    thread->join();
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(thread->getRetainCount(), 1u);
}

// An exception leaving run ends the thread with result 0 and is logged as an error under the
// thread's name.
TEST(Thread, ExceptionOutOfRunIsLoggedAndEndsTheThread) {
    LogCapture log;
    CSRef<FunctionThread> thread(new FunctionThread(nullptr, [](FunctionThread *) -> uint32_t {
        CSException::throwException(CS_CONTEXT, -25011, "run failed");
    }));
    thread->setName("Runner");
    thread->start();
    EXPECT_EQ(thread->join(), 0u);
    EXPECT_THAT(log.text(), HasSubstr(" [Error] Runner: "));
    EXPECT_THAT(log.text(), HasSubstr(" run failed\n"));
}

// A pending signal makes sleep throw an exception whose error code is the signal number, 3 here.
TEST(Thread, SleepThrowsAPendingSignal) {
    CSThreadContext *ctx = CSThreadContext::current();
    int32_t code = 0;
    ctx->setPendingSignal(3);
    try_(a) {
        CSThread::sleep(1);
    }
    catch_(a) {
        code = CSException::current().getErrorCode();
    }
    EXPECT_EQ(code, 3);
}

// quitAllThreads asks every other member to quit but not the calling thread; the daemon is still
// stopped explicitly to end and join it.
TEST(ThreadList, QuitAllThreadsSparesTheCaller) {
    CSThreadList list;
    std::atomic<bool> quitSeen{false};
    CSRef<CountingDaemon> daemon(new CountingDaemon(&list, 0));
    CSRef<FunctionThread> member(new FunctionThread(&list, [&](FunctionThread *me) -> uint32_t {
        list.quitAllThreads();
        quitSeen = me->mustQuit();
        return 0;
    }));
    daemon->start();
    member->start();
    member->join();
    EXPECT_FALSE(quitSeen);
    EXPECT_TRUE(daemon->mustQuit());
    daemon->stop();
}

// stopAllThreads run by a member stops and completes both daemons, even the one with a 1000 ms
// period, and leaves the caller as the only member, at both front and back. After the member's
// join the list is empty.
TEST(ThreadList, StopAllThreadsFromAMemberLeavesTheCallerInTheList) {
    CSThreadList list;
    CSRef<CountingDaemon> first(new CountingDaemon(&list, 0));
    CSRef<CountingDaemon> second(new CountingDaemon(&list, 1000));
    std::atomic<uint32_t> countAfter{0};
    std::atomic<bool> callerAtFront{false};
    CSRef<FunctionThread> member(new FunctionThread(&list, [&](FunctionThread *me) -> uint32_t {
        list.stopAllThreads();
        countAfter = list.count();
        CSScopedLock guard(&list);
        callerAtFront = list.getFront() == me && list.getBack() == me;
        return 0;
    }));
    first->start();
    second->start();
    member->start();
    member->join();
    EXPECT_EQ(countAfter, 1u);
    EXPECT_TRUE(callerAtFront);
    EXPECT_TRUE(first->myCompleted);
    EXPECT_TRUE(second->myCompleted);
    EXPECT_EQ(list.count(), 0u);
}

// Destroying the list stops a member still running, runs its completion and drops the list's
// reference, leaving the count at 1.
TEST(ThreadList, DestructorStopsRemainingMembers) {
    CSRef<CountingDaemon> daemon;
    {
        CSThreadList list;
        daemon.reset(new CountingDaemon(&list, 0));
        daemon->start();
    }
    EXPECT_TRUE(daemon->myCompleted);
    EXPECT_EQ(daemon->getRetainCount(), 1u);
}

// After the first pass the daemon waits its 1000 ms period; stop must return completion's 7
// without a second pass.
TEST(Daemon, StopEndsALongWaitAtOnce) {
    CSRef<CountingDaemon> daemon(new CountingDaemon(nullptr, 1000));
    daemon->start();
    ASSERT_TRUE(eventually([&] { return daemon->myPasses.load() == 1; }));
    auto start = Clock::now();
    EXPECT_EQ(daemon->stop(), 7u);
    /* Far below the 1000 ms period: the stop woke the wait. */
    EXPECT_LT(millisecondsSince(start), 500);
    EXPECT_EQ(daemon->myPasses, 1);
    EXPECT_TRUE(daemon->myCompleted);
}

// With a period of 0 no second pass comes by itself within the grace period; wakeUp and resume
// each start one more.
TEST(Daemon, WakeUpStartsTheNextPass) {
    CSRef<CountingDaemon> daemon(new CountingDaemon(nullptr, 0));
    daemon->start();
    ASSERT_TRUE(eventually([&] { return daemon->myPasses.load() == 1; }));
    std::this_thread::sleep_for(kGrace);
    EXPECT_EQ(daemon->myPasses, 1);
    daemon->wakeUp();
    ASSERT_TRUE(eventually([&] { return daemon->myPasses.load() >= 2; }));
    daemon->resume();
    ASSERT_TRUE(eventually([&] { return daemon->myPasses.load() >= 3; }));
    daemon->stop();
}

// Passes 1 to 4 return false and run back to back; pass 5 returns true, and with a period of 0 the
// daemon then waits until stopped, so the count stays at 5.
TEST(Daemon, WorkThatNeedsNoWaitIsCalledAgainAtOnce) {
    CSRef<CountingDaemon> daemon(new CountingDaemon(nullptr, 0));
    daemon->myWork = [](int pass) { return pass >= 5; };
    daemon->start();
    ASSERT_TRUE(eventually([&] { return daemon->myPasses.load() == 5; }));
    daemon->stop();
    EXPECT_EQ(daemon->myPasses, 5);
}

// Pass 1 throws; the base handler logs it under the daemon's name and the loop goes on. Only pass
// 1 throws, so exactly one exception is counted however many later passes the 1 ms period allows.
TEST(Daemon, ExceptionInAPassIsLoggedAndTheLoopGoesOn) {
    LogCapture log;
    CSRef<CountingDaemon> daemon(new CountingDaemon(nullptr, 1));
    daemon->setName("Daemon7");
    daemon->myWork = [](int pass) {
        if (pass == 1)
            CSException::throwException(CS_CONTEXT, -25012, "first pass failed");
        return pass >= 3;
    };
    daemon->start();
    ASSERT_TRUE(eventually([&] { return daemon->myPasses.load() >= 3; }));
    daemon->stop();
    EXPECT_EQ(daemon->myExceptions, 1);
    EXPECT_TRUE(daemon->myCompleted);
    std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(" [Error] Daemon7: "));
    EXPECT_THAT(text, HasSubstr(" first pass failed\n"));
}

// With the base handler skipped the loop ends after the first failing pass, the message never
// reaches the log, and completion still runs, so join returns 7.
TEST(Daemon, HandlerReturningFalseEndsTheLoop) {
    LogCapture log;
    CSRef<CountingDaemon> daemon(new CountingDaemon(nullptr, 0));
    daemon->myGoOnAfterException = false;
    daemon->myWork = [](int) -> bool { CSException::throwException(CS_CONTEXT, 1, "always fails"); };
    daemon->start();
    EXPECT_EQ(daemon->join(), 7u);
    EXPECT_EQ(daemon->myPasses, 1);
    EXPECT_EQ(daemon->myExceptions, 1);
    EXPECT_THAT(log.text(), Not(HasSubstr("always fails")));
}

// When initialization fails no pass runs, yet completion still runs and join returns 7.
TEST(Daemon, FailedInitializationSkipsTheWork) {
    class Refusing : public CountingDaemon {
    public:
        Refusing() : CountingDaemon(nullptr, 0) {}
        bool initializeWork() override { return false; }
    };
    CSRef<Refusing> daemon(new Refusing());
    daemon->start();
    EXPECT_EQ(daemon->join(), 7u);
    EXPECT_EQ(daemon->myPasses, 0);
}
