/*
 * Threads. Every thread that runs the system's code has a CSThread bound to it,
 * which is also its exception context (CSException.h). A thread runs run()
 * inside a top-level try frame and is a member of its CSThreadList while it
 * runs (the list holds a reference). CSDaemon is the worker loop: it waits on
 * its own condition (optionally timed), calls doWork(), and passes exceptions
 * to handleException(), which logs them and lets the loop go on.
 *
 * Thread-safety: must-quit and running are atomic flags set by other threads;
 * a CSThreadList is guarded by its own mutex; a daemon's wait state by its
 * CSSync.
 */
#pragma once

#include "CSException.h"
#include "CSMutex.h"
#include "CSStorage.h"

#include <pthread.h>

class CSThreadList;

class CSThread : public CSRefObject, public CSThreadContext {
public:
    explicit CSThread(CSThreadList *list = nullptr);
    ~CSThread() override;

    CSObject *getNextLink() override { return myNextLink; }
    CSObject *getPrevLink() override { return myPrevLink; }
    void setNextLink(CSObject *link) override { myNextLink = link; }
    void setPrevLink(CSObject *link) override { myPrevLink = link; }

    virtual uint32_t run();
    /* Ends the thread and waits for it; a plain thread only joins. */
    virtual uint32_t stop();

    void start();
    uint32_t join();
    void setName(const char *name);
    const char *getNameCString() const;

    bool mustQuit() const { return myMustQuit.load(); }
    void setMustQuit() { myMustQuit.store(true); }
    bool isRunning() const { return myRunning.load(); }
    pthread_t getNativeThread() const { return myThread; }

    /* The calling thread's object, or null. */
    static CSThread *getSelf() { return tlSelf; }
    static bool setSelf(CSThread *self);
    /* Sleeps; throws a pending signal afterwards. */
    static void sleep(uint32_t milliseconds);
    [[noreturn]] static void throwSignal(int32_t sig);

    /* Starts the library: thread key and the main thread object. */
    static bool startUp();
    static void shutDown();
    static bool isUp() { return gMainThread != nullptr; }
    static CSThread *getMainThread() { return gMainThread; }

private:
    static void *dispatch(void *arg);
    /* Makes `self` the calling thread's object without touching its native identity. */
    static void bind(CSThread *self);
    void addToList();
    void removeFromList();

    CSString *myName = nullptr;
    CSThreadList *myList;
    std::atomic<bool> myRunning{false};
    std::atomic<bool> myEnded{false}; /* set when dispatch has finished */
    std::atomic<bool> myMustQuit{false};
    std::atomic<bool> myStarted{false}; /* a native thread exists that nobody joined yet */
    pthread_t myThread{};
    CSObject *myNextLink = nullptr;
    CSObject *myPrevLink = nullptr;

    static thread_local CSThread *tlSelf;
    static CSThread *gMainThread;
};

class CS_CAPABILITY("mutex") CSThreadList : public CSLinkedList, public CSMutex {
public:
    ~CSThreadList() override;

    /* Sets must-quit on every member except the caller. */
    void quitAllThreads();
    /* Stops and waits for every member except the caller. */
    void stopAllThreads();
    uint32_t count();
};

class CSDaemon : public CSThread, public CSSync {
public:
    CSDaemon(CSThreadList *list, uint64_t waitMilliseconds) : CSThread(list), myWaitTime(waitMilliseconds) {}

    uint32_t run() override;
    uint32_t stop() override;

    virtual bool initializeWork() { return true; }
    /* One piece of work; true means wait (or be woken) before the next. */
    virtual bool doWork() { return true; }
    virtual uint32_t completeWork() { return 0; }
    /* Called with the thread's exception; false ends the loop. */
    virtual bool handleException();
    /* Lowers the suspend count and wakes the loop. */
    void resume();

    /* Wakes the daemon out of its wait. */
    void wakeUp();

protected:
    uint64_t myWaitTime; /* milliseconds; 0 = until woken */

private:
    void try_Run(bool waitFirst);
    void suspended() CS_REQUIRES(this);

    uint32_t mySuspendCount CS_GUARDED_BY(this) = 0;
};
