/*
 * Locking primitives on POSIX threads. CSMutex is a plain mutex; CSLock is
 * recursive per CSThread (it needs a thread context); CSSync adds a condition
 * with broadcast wake-up and an optionally timed wait. CSScopedLock holds any
 * of them for a scope. The classes carry clang's capability annotations, so a
 * field declared CS_GUARDED_BY(lock) is checked at compile time.
 *
 * Thread-safety: every operation may be called from any thread; CSLock and
 * CSSync are recursive only for callers that have a CSThread.
 */
#pragma once

#include "CSDefs.h"

#include <atomic>
#include <pthread.h>

class CSThread;

class CS_CAPABILITY("mutex") CSMutex {
public:
    CSMutex();
    virtual ~CSMutex();
    CSMutex(const CSMutex &) = delete;
    CSMutex &operator=(const CSMutex &) = delete;

    virtual void lock() CS_ACQUIRE();
    virtual void unlock() CS_RELEASE();

protected:
    pthread_mutex_t myMutex;
};

class CS_CAPABILITY("mutex") CSLock : public CSMutex {
public:
    void lock() override CS_ACQUIRE();
    void unlock() override CS_RELEASE();
    virtual bool haveLock() const;

protected:
    std::atomic<CSThread *> myOwner{nullptr};
    int32_t myCount = 0;
};

class CS_CAPABILITY("mutex") CSSync : public CSLock {
public:
    CSSync();
    ~CSSync() override;

    /* Waits until woken; the caller holds the lock. */
    virtual void wait() CS_REQUIRES(this);
    /* Waits until woken or `milliseconds` have passed; a time-out is no error. */
    void wait(uint64_t milliseconds) CS_REQUIRES(this);
    /* Wakes every waiter. */
    virtual void wakeup();
    /* Wakes one waiter, when there is one. */
    void wakeupOne();

private:
    pthread_cond_t myCondition;
};

class CS_SCOPED_CAPABILITY CSScopedLock {
public:
    explicit CSScopedLock(CSMutex *mutex) CS_ACQUIRE(mutex) : myMutex(mutex) { myMutex->lock(); }
    ~CSScopedLock() CS_RELEASE() { myMutex->unlock(); }
    CSScopedLock(const CSScopedLock &) = delete;
    CSScopedLock &operator=(const CSScopedLock &) = delete;

private:
    CSMutex *myMutex;
};
