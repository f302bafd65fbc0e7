#include "CSSocketSet.h"

#include "CSException.h"
#include "CSSocket.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>

namespace {

/* Reports collected per system call of wait(); more wait for the next call. */
constexpr uint32_t WAIT_BATCH = 64;
/* Input, or the peer's end of the stream, which a read then reports. */
constexpr uint32_t INPUT_EVENTS = EPOLLIN | EPOLLRDHUP;

} // namespace

CSSocketSet::~CSSocketSet() {
    if (myWakeHandle >= 0)
        ::close(myWakeHandle);
    if (myHandle >= 0)
        ::close(myHandle);
}

CSSocketSet *CSSocketSet::newSet() {
    enter_();
    CSRef<CSSocketSet> set(new (std::nothrow) CSSocketSet());
    if (!set)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    set->myHandle = epoll_create1(EPOLL_CLOEXEC);
    if (set->myHandle < 0)
        CSException::throwOSError(CS_CONTEXT, errno);
    set->myWakeHandle = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (set->myWakeHandle < 0)
        CSException::throwOSError(CS_CONTEXT, errno);
    /* Registered level-triggered with no tag: once written, every wait sees it. */
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    if (epoll_ctl(set->myHandle, EPOLL_CTL_ADD, set->myWakeHandle, &event) != 0)
        CSException::throwOSError(CS_CONTEXT, errno);
    return set.detach();
}

void CSSocketSet::control(int operation, CSSocket *socket, uint32_t events, void *tag) {
    enter_();
    struct epoll_event event = {};
    event.events = events;
    event.data.ptr = tag;
    if (epoll_ctl(myHandle, operation, socket->myHandle.load(), &event) != 0)
        socket->throwSocketError(CS_CONTEXT, errno);
}

void CSSocketSet::add(CSSocket *socket, void *tag) {
    control(EPOLL_CTL_ADD, socket, INPUT_EVENTS | EPOLLONESHOT, tag);
}

void CSSocketSet::rearm(CSSocket *socket, void *tag) {
    control(EPOLL_CTL_MOD, socket, INPUT_EVENTS | EPOLLONESHOT, tag);
}

void CSSocketSet::addListener(CSSocket *listener, void *tag) {
    control(EPOLL_CTL_ADD, listener, EPOLLIN, tag);
}

void CSSocketSet::enableListener(CSSocket *listener, void *tag, bool enabled) {
    control(EPOLL_CTL_MOD, listener, enabled ? (uint32_t)EPOLLIN : 0u, tag);
}

void CSSocketSet::remove(CSSocket *socket) {
    enter_();
    struct epoll_event unused = {};
    if (epoll_ctl(myHandle, EPOLL_CTL_DEL, socket->myHandle.load(), &unused) != 0 && errno != ENOENT)
        socket->throwSocketError(CS_CONTEXT, errno);
}

uint32_t CSSocketSet::wait(void **tags, uint32_t capacity, int32_t milliseconds) {
    enter_();
    if (capacity == 0)
        return 0;
    struct epoll_event events[WAIT_BATCH];
    int limit = (int)(capacity < WAIT_BATCH ? capacity : WAIT_BATCH);
    int count = epoll_wait(myHandle, events, limit, milliseconds < 0 ? -1 : milliseconds);
    if (count < 0) {
        if (errno == EINTR)
            return 0;
        CSException::throwOSError(CS_CONTEXT, errno);
    }
    uint32_t stored = 0;
    for (int i = 0; i < count; i++) {
        /* The wake-up has no tag; the members reported with it are still handed back. */
        if (events[i].data.ptr)
            tags[stored++] = events[i].data.ptr;
    }
    return stored;
}

void CSSocketSet::interrupt() {
    myInterrupted.store(true);
    uint64_t one = 1;
    /* Fails only when the counter is at its maximum, which wakes the waits as well. */
    ssize_t written = ::write(myWakeHandle, &one, sizeof(one));
    (void)written;
}
