/*
 * Runs each CSThread on its own native thread and keeps the object that getSelf() returns on each
 * thread. start() takes a reference for the new thread. Its dispatch() binds the object, enters
 * its CSThreadList, calls run() inside a try frame, leaves the list, unbinds and drops that
 * reference, and join() collects run()'s result. CSThreadList stops its members one at a time from
 * the oldest, outside its lock. CSDaemon's loop waits on its own CSSync between doWork() calls;
 * stop() sets must-quit and wakes it under that lock before joining.
 */
#include "CSThread.h"
#include "CSLog.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <ctime>
#include <sched.h>

namespace {
/* A suspended loop looks at its must-quit flag at least this often, also when nobody wakes it
 * (milliseconds). */
constexpr uint64_t SUSPENDED_CHECK_MS = 500;
} // namespace

thread_local CSThread *CSThread::tlSelf = nullptr;
CSThread *CSThread::gMainThread = nullptr;

CSThread::CSThread(CSThreadList *list) : myList(list) {}

CSThread::~CSThread() {
    /* A thread nobody joined (it ended by itself) must not keep its native resources. */
    if (myStarted.load())
        pthread_detach(myThread);
    if (myName)
        myName->release();
}

uint32_t CSThread::run() {
    return 0;
}

uint32_t CSThread::stop() {
    return join();
}

void CSThread::setName(const char *name) {
    // The new string is made before the old one is released, so passing the current name back in
    // still reads valid text.
    CSString *old = myName;
    myName = name ? CSString::newString(name) : nullptr;
    if (old)
        old->release();
}

const char *CSThread::getNameCString() const {
    return myName ? myName->getCString() : nullptr;
}

void CSThread::bind(CSThread *self) {
    tlSelf = self;
    CSThreadContext::bind(self);
}

bool CSThread::setSelf(CSThread *self) {
    bind(self);
    // Unlike bind(), this also records the calling native thread as the object's identity.
    if (self)
        self->myThread = pthread_self();
    return true;
}

bool CSThread::startUp() {
    // A second call keeps the existing object. The main thread never passes through start(), so it
    // is bound and marked running here. An allocation failure is logged, not thrown.
    if (gMainThread)
        return true;
    CSThread *main = new (std::nothrow) CSThread(nullptr);
    if (!main) {
        CSException::logOSError("CSThread::startUp", __FILE__, __LINE__, ENOMEM);
        return false;
    }
    setSelf(main);
    main->myRunning.store(true);
    gMainThread = main;
    return true;
}

void CSThread::shutDown() {
    CSThread *main = gMainThread;
    if (!main)
        return;
    // Cleared before the release so isUp() is false from here on; only the main thread itself is
    // unbound, so its getSelf() cannot return the released object.
    gMainThread = nullptr;
    if (tlSelf == main)
        setSelf(nullptr);
    main->release();
}

void CSThread::throwSignal(int32_t sig) {
    char message[CS_MESSAGE_SIZE];
    snprintf(message, sizeof(message), "Unknown signal %d", sig);
    CSException::throwException("CSThread::throwSignal", __FILE__, __LINE__, sig, message);
}

void CSThread::sleep(uint32_t milliseconds) {
    // 1500 ms gives 1 s and 500000000 ns; on EINTR nanosleep leaves the remaining time in
    // duration, so the loop sleeps only what is left.
    struct timespec duration = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
    while (nanosleep(&duration, &duration) == -1 && errno == EINTR) {
    }
    if (CSThread *self = getSelf())
        self->checkSignal();
}

void CSThread::addToList() {
    if (myList) {
        CSScopedLock guard(myList);
        retain(); /* the list's reference */
        myList->addFront(this);
        // Set inside the list lock, so once start() sees it the thread is already findable by
        // stopAllThreads() and quitAllThreads().
        myRunning.store(true);
    } else {
        myRunning.store(true);
    }
}

void CSThread::removeFromList() {
    if (myList && myRunning.load()) {
        CSScopedLock guard(myList);
        myList->remove(this);
    }
}

void *CSThread::dispatch(void *arg) {
    CSThread *self = static_cast<CSThread *>(arg);
    bind(self);
    // run()'s 32-bit result travels back as the native thread's void* exit value, which join()
    // casts back.
    uintptr_t result = 0;
    {
        try_(a) {
            self->addToList();
            result = self->run();
        }
        catch_(a) {
            CSException::logException();
            result = 0;
        }
    }
    self->myDying = true;
    try_(b) {
        self->removeFromList();
    }
    catch_(b) {
        CSException::logException();
    }
    // Unbind, then myEnded, then release: once this reference is dropped the object may be
    // destroyed, so nothing of self is used afterwards.
    bind(nullptr);
    self->myEnded.store(true);
    self->release(); /* the reference that start() took for this thread */
    return reinterpret_cast<void *>(result);
}

void CSThread::start() {
    enter_();
    retain(); /* kept by the new thread until its dispatch ends */
    int err = pthread_create(&myThread, nullptr, dispatch, this);
    if (err) {
        release();
        CSException::throwOSError(CS_CONTEXT, err);
    }
    // Set only after pthread_create succeeded, so join() and the destructor act only on a real
    // native thread.
    myStarted.store(true);
    /* Wait until the thread is in its list, so that stopAllThreads() finds it;
     * a thread that ended before it got there ends the wait too. */
    while (!myRunning.load() && !myEnded.load())
        sched_yield();
}

uint32_t CSThread::join() {
    // exchange() clears myStarted in the same step, so of two concurrent joins only one calls
    // pthread_join; a thread never started or already joined gives 0.
    enter_();
    /* Only one caller may join a native thread. */
    if (!myStarted.exchange(false))
        return 0;
    void *result = nullptr;
    int err = pthread_join(myThread, &result);
    if (err)
        CSException::throwOSError(CS_CONTEXT, err);
    return (uint32_t) reinterpret_cast<uintptr_t>(result);
}

CSThreadList::~CSThreadList() {
    // Members are stopped first; whatever stays, such as the calling thread, is only unlinked.
    stopAllThreads();
    CSScopedLock guard(this);
    while (getFront())
        remove(getFront());
}

void CSThreadList::quitAllThreads() {
    CSScopedLock guard(this);
    CSThread *self = CSThread::getSelf();
    // Walks from the back, oldest first, following the next links toward the front.
    for (CSObject *obj = getBack(); obj; obj = obj->getNextLink()) {
        CSThread *thread = static_cast<CSThread *>(obj);
        if (thread != self)
            thread->setMustQuit();
    }
}

void CSThreadList::stopAllThreads() {
    CSThread *self = CSThread::getSelf();
    for (;;) {
        // victim holds its own reference, so the object outlives the lock even if its dispatch()
        // removes and releases it meanwhile.
        CSRef<CSThread> victim;
        {
            CSScopedLock guard(this);
            /* The thread that joined first stands at the back. */
            for (CSObject *obj = getBack(); obj; obj = obj->getNextLink()) {
                if (obj != self) {
                    obj->retain();
                    victim.reset(static_cast<CSThread *>(obj));
                    break;
                }
            }
        }
        if (!victim)
            return;
        // stop() runs outside the lock because the stopped thread's removeFromList() needs that
        // lock to leave; the search then starts afresh.
        victim->stop();
    }
}

uint32_t CSThreadList::count() {
    CSScopedLock guard(this);
    return getSize();
}

uint32_t CSDaemon::run() {
    enter_();
    // When initialisation fails the loop never runs, but completeWork() is still called.
    if (!initializeWork())
        setMustQuit();
    bool waitFirst = false;
    while (!mustQuit()) {
        // After an exception ends try_Run(), the next pass waits first, so a failing doWork() is
        // not retried at once.
        try_Run(waitFirst);
        waitFirst = true;
    }
    myDying = true;
    return completeWork();
}

void CSDaemon::try_Run(bool waitFirst) {
    enter_();
    try_(a) {
        while (!mustQuit()) {
            if (waitFirst) {
                CSScopedLock guard(this);
                // Must-quit is read again under the lock stop() also takes, so a stop() that came
                // earlier does not leave the loop waiting.
                if (!mustQuit()) {
                    if (myWaitTime)
                        CSSync::wait(myWaitTime);
                    else
                        CSSync::wait();
                }
                if (mySuspendCount > 0)
                    suspended();
                if (mustQuit())
                    break;
            }
            // doWork()'s answer decides whether the next pass waits; false runs it again at once.
            waitFirst = doWork();
        }
    }
    catch_(a) {
        // Setting must-quit here also ends run()'s outer loop.
        if (!handleException())
            setMustQuit();
    }
}

void CSDaemon::suspended() {
    while (mySuspendCount > 0 && !mustQuit())
        CSSync::wait(SUSPENDED_CHECK_MS);
}

bool CSDaemon::handleException() {
    if (!mustQuit())
        CSException::logException();
    return true;
}

void CSDaemon::resume() {
    CSScopedLock guard(this);
    if (mySuspendCount > 0)
        mySuspendCount--;
    wakeup();
}

void CSDaemon::wakeUp() {
    CSScopedLock guard(this);
    wakeup();
}

uint32_t CSDaemon::stop() {
    {
        // Must-quit and the wake-up happen under the daemon's lock, but join() only after the lock
        // is dropped, since the daemon must take that lock to leave its wait.
        CSScopedLock guard(this);
        setMustQuit();
        wakeup();
    }
    return join();
}
