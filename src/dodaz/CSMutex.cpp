/*
 * Implements the plain mutex, the recursive lock and the condition over pthreads. CSLock records
 * the owning CSThread and a depth count, so a thread that already owns it passes straight through.
 * CSSync waits on its condition with the same mutex, saving and clearing owner and count around
 * the wait and restoring them afterwards. Timed waits use an absolute deadline on the monotonic
 * clock.
 */
#include "CSMutex.h"
#include "CSException.h"
#include "CSThread.h"

#include <cerrno>
#include <ctime>

CSMutex::CSMutex() {
    int err = pthread_mutex_init(&myMutex, nullptr);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}

CSMutex::~CSMutex() {
    pthread_mutex_destroy(&myMutex);
}

void CSMutex::lock() CS_NO_THREAD_SAFETY_ANALYSIS {
    int err = pthread_mutex_lock(&myMutex);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}

void CSMutex::unlock() CS_NO_THREAD_SAFETY_ANALYSIS {
    pthread_mutex_unlock(&myMutex);
}

void CSLock::lock() CS_NO_THREAD_SAFETY_ANALYSIS {
    CSThread *self = CSThread::getSelf();
    // A caller without a CSThread always goes to pthread_mutex_lock, so it gets no recursion.
    if (!self || myOwner.load() != self) {
        int err = pthread_mutex_lock(&myMutex);
        if (err)
            CSException::throwOSError(CS_CONTEXT, err);
        myOwner.store(self);
    }
    myCount++;
}

void CSLock::unlock() CS_NO_THREAD_SAFETY_ANALYSIS {
    // Only the outermost unlock releases the mutex. The owner is cleared before the release;
    // clearing it afterwards could wipe the owner stored by a thread that took the mutex in
    // between.
    if (--myCount == 0) {
        myOwner.store(nullptr);
        pthread_mutex_unlock(&myMutex);
    }
}

bool CSLock::haveLock() const {
    CSThread *self = CSThread::getSelf();
    return self && myOwner.load() == self;
}

CSSync::CSSync() {
    /* Timed waits measure against the monotonic clock: a clock set back must not stretch them. */
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int err = pthread_cond_init(&myCondition, &attributes);
    pthread_condattr_destroy(&attributes);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}

CSSync::~CSSync() {
    pthread_cond_destroy(&myCondition);
}

void CSSync::wait() {
    // The wait releases the mutex, so owner and depth are cleared for whichever thread takes it
    // next, and restored once the wait has reacquired it.
    CSThread *owner = myOwner.exchange(nullptr);
    int32_t count = myCount;
    myCount = 0;
    int err = pthread_cond_wait(&myCondition, &myMutex);
    myOwner.store(owner);
    myCount = count;
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}

void CSSync::wait(uint64_t milliseconds) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(milliseconds / 1000);
    // For example, 2500 ms adds 2 s and 500000000 ns. If tv_nsec was 700000000 it becomes
    // 1200000000, which the carry below turns into one more second and 200000000 ns.
    deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    CSThread *owner = myOwner.exchange(nullptr);
    int32_t count = myCount;
    myCount = 0;
    int err = pthread_cond_timedwait(&myCondition, &myMutex, &deadline);
    myOwner.store(owner);
    myCount = count;
    if (err && err != ETIMEDOUT)
        CSException::throwOSError(CS_CONTEXT, err);
}

void CSSync::wakeup() {
    int err = pthread_cond_broadcast(&myCondition);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}

void CSSync::wakeupOne() {
    int err = pthread_cond_signal(&myCondition);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
}
