/*
 * Implements the IPv4 TCP socket: a listener bound by publish(), a connection accepted from it by
 * open(listener) or tryOpen(), or an outgoing connection made by open(address, port). Every system
 * call that can block is followed by a check of the thread's pending signal. A socket with a
 * time-out runs its descriptor in non-blocking mode, and its reads, writes, connect and sendfile
 * wait in poll() for the time left; without one, recv and send block in the kernel. The handle is
 * taken and given back under myHandleLock, so interrupt() from another thread only ever shuts down
 * a descriptor the socket still owns. Errors are raised with the host:service text of the socket.
 */
#include "CSSocket.h"

#include "CSException.h"
#include "CSMemory.h"
#include "CSString.h"
#include "CSSys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Flipped by the first initSockets(); the atomic exchange makes only that first caller install the
// SIGPIPE handler.
std::atomic<bool> CSSocket::gSocketsUp{false};

namespace {

/* Scratch space getservbyname_r needs for one entry (bytes). */
constexpr size_t SERVICE_ENTRY_SIZE = 1024;
/* Decimal text of a port number, terminator included (bytes). */
constexpr size_t PORT_TEXT_SIZE = 12;

// Uses the steady clock, so time-outs do not jump when the wall clock is set.
int64_t nowMicroseconds() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Threads without a thread context skip the check.
void checkPendingSignal() {
    if (CSThreadContext *context = CSThreadContext::current())
        context->checkSignal();
}

/* A port given as text: decimal digits only, 1 to MAX_PORT; anything else is no port. */
bool parsePort(const char *text, uint32_t *port) {
    // The bound is checked after every digit, so a long digit string fails before value can
    // overflow: "65536" fails on its last digit, while "8080" gives 8080.
    uint32_t value = 0;
    if (!*text)
        return false;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + (uint32_t)(*p - '0');
        if (value > CSSocket::MAX_PORT)
            return false;
    }
    *port = value;
    // "0" or "000" writes 0 to *port but still counts as no port.
    return value != 0;
}

/* The TCP port of a service name in host order, or 0 when it is unknown. */
uint32_t lookUpService(const char *service) {
    struct servent entry;
    struct servent *found = nullptr;
    char scratch[SERVICE_ENTRY_SIZE];
    // A failed lookup and a missing entry both give 0, which callers read as an unknown service,
    // since 0 is never a valid port.
    if (getservbyname_r(service, "tcp", &entry, scratch, sizeof(scratch), &found) != 0 || !found)
        return 0;
    // s_port holds the port in network order inside an int, so it is cut to 16 bits before ntohs.
    return ntohs((uint16_t)found->s_port);
}

// Returns a heap copy that close() frees. Twelve bytes hold any 32-bit number in decimal plus the
// terminator.
char *portText(uint32_t port) {
    char text[PORT_TEXT_SIZE];
    snprintf(text, sizeof(text), "%u", port);
    return cs_strdup(text);
}

} // namespace

CSSocket::~CSSocket() {
    close();
}

void CSSocket::initSockets() {
    if (gSocketsUp.exchange(true))
        return;
    /* A client that hangs up must cost an error, not the process. */
    signal(SIGPIPE, SIG_IGN);
}

CSSocket *CSSocket::newSocket() {
    CSSocket *socket = new (std::nothrow) CSSocket();
    if (!socket)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    return socket;
}

// On a closed socket the value is only stored; openInternal() and adoptPeer() apply the mode when
// a descriptor arrives. Zero switches an open socket back to blocking.
void CSSocket::setTimeout(uint32_t milliseconds) {
    if (milliseconds == myTimeout)
        return;
    myTimeout = milliseconds;
    if (!isOpen())
        return;
    if (milliseconds)
        setNonBlocking();
    else
        setBlocking();
}

// snprintf cuts the text to fit. A zero length leaves the buffer untouched.
void CSSocket::formatAddress(size_t length, char *buffer) {
    if (length == 0)
        return;
    if (myHost && myService)
        snprintf(buffer, length, "%s:%s", myHost, myService);
    else
        snprintf(buffer, length, "%s", myHost ? myHost : (myService ? myService : ""));
}

// Built on first use and kept until close() frees it.
const char *CSSocket::identify() {
    if (!myIdentity) {
        char text[IDENTITY_SIZE];
        formatAddress(sizeof(text), text);
        myIdentity = cs_strdup(text);
    }
    return myIdentity;
}

// SOCK_CLOEXEC keeps the descriptor out of programs the process executes.
void CSSocket::openInternal() {
    enter_();
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0)
        CSException::throwOSError(CS_CONTEXT, errno);
    adoptHandle(handle);
    setNoDelay();
    setNonBlocking();
}

void CSSocket::setNoDelay() {
    enter_();
    int on = 1;
    if (setsockopt(myHandle.load(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0)
        CSException::throwOSError(CS_CONTEXT, errno);
}

// This and setBlocking() act only when the current time-out calls for their mode, so each follows
// myTimeout.
void CSSocket::setNonBlocking() {
    if (myTimeout)
        setBlockingMode(false);
}

void CSSocket::setBlocking() {
    if (!myTimeout)
        setBlockingMode(true);
}

// Reads the status flags, then writes them back with only O_NONBLOCK changed.
void CSSocket::setBlockingMode(bool blocking) {
    enter_();
    int handle = myHandle.load();
    int flags = fcntl(handle, F_GETFL);
    if (flags < 0)
        throwSocketError(CS_CONTEXT, errno);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(handle, F_SETFL, flags) != 0)
        throwSocketError(CS_CONTEXT, errno);
}

// A service starting with a digit must be a valid port ("80x" or "0" is a bad address). A name is
// looked up in the services database. An unknown name raises an unknown-service error only when
// port is 0; otherwise port takes over.
void CSSocket::publish(const char *service, int32_t port) {
    enter_();
    close();
    try_(a) {
        openInternal();
        uint32_t resolved = 0;
        if (service && *service >= '0' && *service <= '9') {
            if (!parsePort(service, &resolved))
                CSException::throwCoreError(CS_CONTEXT, CS_ERR_BAD_ADDRESS, service);
            myService = cs_strdup(service);
        } else if (service && (resolved = lookUpService(service)) != 0) {
            myService = cs_strdup(service);
        } else if (service && port == 0) {
            CSException::throwCoreError(CS_CONTEXT, CS_ERR_UNKNOWN_SERVICE, service);
        }
        if (!myService) {
            // With no usable service: port -1 raises an unknown service with empty text, and port
            // 70000 raises a bad address "70000".
            if (port <= 0)
                CSException::throwCoreError(CS_CONTEXT, CS_ERR_UNKNOWN_SERVICE, "");
            if ((uint32_t)port > MAX_PORT) {
                char text[PORT_TEXT_SIZE];
                snprintf(text, sizeof(text), "%d", port);
                CSException::throwCoreError(CS_CONTEXT, CS_ERR_BAD_ADDRESS, text);
            }
            resolved = (uint32_t)port;
            myService = portText(resolved);
        }
        myPort = resolved;

        int handle = myHandle.load();
        int on = 1;
        // SO_REUSEADDR lets a restarted server bind the port while connections of the last run
        // linger in TIME_WAIT.
        if (setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
            CSException::throwOSError(CS_CONTEXT, errno);
        struct sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons((uint16_t)resolved);
        if (bind(handle, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
            CSException::throwOSError(CS_CONTEXT, errno);
        if (listen(handle, SOMAXCONN) != 0)
            CSException::throwOSError(CS_CONTEXT, errno);
        /* Accepting never blocks: a connection the client gave up leaves the queue before accept. */
        setBlockingMode(false);
    }
    // A failed publish releases the descriptor and texts, so the socket is left closed.
    catch_(a) {
        close();
        throw_();
    }
}

// The host ends at the first colon: "db:5432" gives host "db" and service "5432"; "db" with port
// 5432 gives the same. Without a colon, a port outside 1 to MAX_PORT is a bad address.
void CSSocket::open(const char *address, int32_t port) {
    enter_();
    close();
    try_(a) {
        const char *colon = strchr(address, ':');
        openInternal();
        if (!colon) {
            myHost = cs_strdup(address);
            if (port <= 0 || (uint32_t)port > MAX_PORT)
                CSException::throwCoreError(CS_CONTEXT, CS_ERR_BAD_ADDRESS, address);
            myService = portText((uint32_t)port);
        } else {
            myHost = cs_strdup(address, (size_t)(colon - address));
            myService = cs_strdup(colon + 1);
        }

        uint32_t resolved = 0;
        if (*myService >= '0' && *myService <= '9') {
            if (!parsePort(myService, &resolved))
                CSException::throwCoreError(CS_CONTEXT, CS_ERR_BAD_ADDRESS, address);
        } else if ((resolved = lookUpService(myService)) == 0) {
            CSException::throwCoreError(CS_CONTEXT, CS_ERR_UNKNOWN_SERVICE, myService);
        }
        myPort = resolved;

        struct addrinfo hints = {};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = nullptr;
        // Only the first IPv4 result is used. No service is passed, so the port is set afterwards
        // from resolved.
        if (getaddrinfo(myHost, nullptr, &hints, &found) != 0 || !found)
            CSException::throwCoreError(CS_CONTEXT, CS_ERR_UNKNOWN_HOST, myHost);
        // The address is copied out before freeaddrinfo frees the list.
        struct sockaddr_in remote = *reinterpret_cast<struct sockaddr_in *>(found->ai_addr);
        freeaddrinfo(found);
        remote.sin_port = htons((uint16_t)resolved);
        connectTo(&remote, sizeof(remote));
    }
    catch_(a) {
        close();
        throw_();
    }
}

void CSSocket::connectTo(const void *address, uint32_t addressLength) {
    enter_();
    int handle = myHandle.load();
    if (::connect(handle, static_cast<const struct sockaddr *>(address), addressLength) == 0)
        return;
    // EINPROGRESS comes only from a non-blocking socket, that is, one with a time-out. After EINTR
    // the connect likewise goes on, so both cases wait below.
    if (errno != EINPROGRESS && errno != EINTR)
        throwSocketError(CS_CONTEXT, errno);
    /* The connection goes on in the background; it is done when the socket is writable. */
    int64_t start = nowMicroseconds();
    for (;;) {
        struct pollfd entry = {handle, POLLOUT, 0};
        int64_t remaining = -1;
        if (myTimeout) {
            // The rest is rounded up to whole milliseconds: with 5000 ms and 4999.2 ms gone,
            // (5000000 - 4999200 + 999) / 1000 = 1, so the last fraction is still waited for.
            // Without a time-out, -1 makes poll wait for ever.
            remaining = ((int64_t)myTimeout * 1000 - (nowMicroseconds() - start) + 999) / 1000;
            if (remaining <= 0)
                throwSocketError(CS_CONTEXT, ETIMEDOUT);
        }
        int ready = poll(&entry, 1, (int)remaining);
        checkPendingSignal();
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            throwSocketError(CS_CONTEXT, errno);
    }
    int err = 0;
    socklen_t length = sizeof(err);
    // SO_ERROR gives the outcome of the background connect, for example ECONNREFUSED.
    if (getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &length) != 0)
        throwSocketError(CS_CONTEXT, errno);
    if (err)
        throwSocketError(CS_CONTEXT, err);
}

void CSSocket::open(CSSocket *listener) {
    enter_();
    // Several threads can wake for one connection. Those whose accept finds the queue empty get
    // false and go back to poll.
    while (!tryOpen(listener)) {
        struct pollfd entry = {listener->myHandle.load(), POLLIN, 0};
        if (entry.fd < 0)
            CSException::throwCoreError(CS_CONTEXT, CS_ERR_PORT_CLOSED);
        poll(&entry, 1, -1);
        checkPendingSignal();
    }
}

bool CSSocket::tryOpen(CSSocket *listener) {
    enter_();
    // Any earlier connection of this socket is closed first, even when no new one waits.
    close();
    struct sockaddr_in peer = {};
    int handle = acceptFrom(listener, &peer);
    if (handle < 0)
        return false;
    try_(a) {
        adoptPeer(handle, &peer);
    }
    catch_(a) {
        close();
        throw_();
    }
    return true;
}

int CSSocket::acceptFrom(CSSocket *listener, void *peer) {
    enter_();
    for (;;) {
        int listening = listener->myHandle.load();
        if (listening < 0)
            CSException::throwCoreError(CS_CONTEXT, CS_ERR_PORT_CLOSED);
        socklen_t length = sizeof(struct sockaddr_in);
        int handle = accept4(listening, static_cast<struct sockaddr *>(peer), &length, SOCK_CLOEXEC);
        checkPendingSignal();
        if (handle >= 0)
            return handle;
        int err = errno;
        // The listener's handle is checked again, because another thread closing it makes accept
        // fail. In that case the closed port is reported without reading the listener's texts.
        if (listener->myHandle.load() < 0)
            CSException::throwCoreError(CS_CONTEXT, CS_ERR_PORT_CLOSED);
        if (err == EAGAIN || err == EWOULDBLOCK)
            return -1;
        // ECONNABORTED means a client gave up before its connection was taken, so the next one is
        // tried.
        if (err != EINTR && err != ECONNABORTED)
            listener->throwSocketError(CS_CONTEXT, err);
    }
}

void CSSocket::adoptPeer(int handle, const void *peer) {
    enter_();
    adoptHandle(handle);
    const struct sockaddr_in *address = static_cast<const struct sockaddr_in *>(peer);
    // On a failed conversion the host text is empty. myService stays null, so the address text
    // shows the host alone.
    myHost = static_cast<char *>(cs_malloc(HOST_TEXT_SIZE));
    if (!inet_ntop(AF_INET, &address->sin_addr, myHost, HOST_TEXT_SIZE))
        myHost[0] = 0;
    myPort = ntohs(address->sin_port);
    setNoDelay();
    setNonBlocking();
}

void CSSocket::adoptHandle(int handle) {
    CSScopedLock guard(&myHandleLock);
    myHandle.store(handle);
}

// Clearing the flag here lets a reused socket start uninterrupted.
int CSSocket::dropHandle() {
    CSScopedLock guard(&myHandleLock);
    myInterrupted.store(false);
    return myHandle.exchange(-1);
}

void CSSocket::close() {
    // The handle is dropped under the lock before shutdown and close. close() keeps myTimeout, so
    // a reused socket keeps its time-out.
    flush();
    /* Once the handle is dropped, interrupt() leaves the descriptor alone, so closing it is safe. */
    int handle = dropHandle();
    if (handle >= 0) {
        shutdown(handle, SHUT_RDWR);
        ::close(handle);
    }
    free(myHost);
    free(myService);
    free(myIdentity);
    myHost = myService = myIdentity = nullptr;
    myPort = 0;
}

void CSSocket::closeGracefully() {
    int handle = myHandle.load();
    if (handle < 0)
        return;
    // SHUT_WR sends the end of the reply to the peer. The loop then drains the peer's unread data,
    // because closing with received bytes still unread makes TCP send a reset, which can destroy
    // the reply before the peer reads it.
    shutdown(handle, SHUT_WR);
    char scratch[DRAIN_CHUNK];
    uint32_t discarded = 0;
    int64_t deadline = nowMicroseconds() + (int64_t)DRAIN_TIME * 1000;
    while (discarded < DRAIN_LIMIT) {
        int64_t remaining = (deadline - nowMicroseconds() + 999) / 1000;
        if (remaining <= 0)
            break;
        struct pollfd entry = {handle, POLLIN, 0};
        int ready = poll(&entry, 1, (int)remaining);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        // MSG_DONTWAIT keeps recv from blocking on a socket in blocking mode; poll has done the
        // waiting.
        ssize_t n = recv(handle, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // Zero means the peer has finished sending. Any other error also ends the drain.
        if (n <= 0)
            break;
        discarded += (uint32_t)n;
    }
    close();
}

void CSSocket::interrupt(bool sending) {
    CSScopedLock guard(&myHandleLock);
    // The flag is set first, so read() returns 0 even when bytes are already buffered. The lock
    // keeps close() from ending the descriptor between the load and the shutdown.
    myInterrupted.store(true);
    int handle = myHandle.load();
    /* Shutting down wakes a thread waiting in poll or recv on the socket; the descriptor stays open. */
    if (handle >= 0)
        shutdown(handle, sending ? SHUT_RDWR : SHUT_RD);
}

// Returns true after any wake-up, a poll time-out included. The caller retries its call and asks
// again, and the next call returns false once the limit has passed. Example: with 3000 ms and 2500
// ms gone, poll waits at most 500 ms.
bool CSSocket::waitFor(short events, int64_t since) {
    enter_();
    int64_t remaining = -1;
    if (myTimeout) {
        int64_t elapsed = nowMicroseconds() - since;
        int64_t limit = (int64_t)myTimeout * 1000;
        if (elapsed >= limit)
            return false;
        remaining = (limit - elapsed + 999) / 1000;
    }
    struct pollfd entry = {myHandle.load(), events, 0};
    if (poll(&entry, 1, (int)remaining) < 0 && errno != EINTR)
        throwSocketError(CS_CONTEXT, errno);
    checkPendingSignal();
    return true;
}

int CSSocket::read() {
    unsigned char b;
    // End of stream and an empty read both give -1.
    return read(&b, 1) == 1 ? b : -1;
}

int32_t CSSocket::read(void *buffer, uint32_t length) {
    enter_();
    // The cap keeps the byte count within the int32_t result.
    if (length > INT32_MAX)
        length = INT32_MAX;
    // The time-out runs from the start of the call and is not renewed by each wait. When it runs
    // out, the receive time-out error is raised.
    int64_t start = nowMicroseconds();
    for (;;) {
        /* Bytes the peer sent before the interruption are not taken as the next request. */
        if (myInterrupted.load())
            return 0;
        ssize_t n = recv(myHandle.load(), buffer, length, 0);
        checkPendingSignal();
        if (n >= 0)
            return (int32_t)n;
        int err = errno;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            throwSocketError(CS_CONTEXT, err);
        if (!waitFor(POLLIN, start))
            throwTimeout(CS_CONTEXT);
    }
}

int CSSocket::peek() {
    return -1;
}

void CSSocket::write(int b) {
    // The int is cut to its low byte.
    char c = (char)b;
    writeBlock(&c, 1);
}

void CSSocket::write(const void *data, uint32_t length) {
    writeBlock(static_cast<const char *>(data), length);
}

void CSSocket::writeBlock(const char *data, uint32_t length) {
    enter_();
    /* The time-out runs from the last progress: a slow reader is no idle reader. */
    int64_t lastProgress = nowMicroseconds();
    while (length > 0) {
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, even before initSockets().
        ssize_t n = send(myHandle.load(), data, length, MSG_NOSIGNAL);
        checkPendingSignal();
        if (n > 0) {
            data += n;
            length -= (uint32_t)n;
            lastProgress = nowMicroseconds();
            continue;
        }
        // A zero-byte send is treated like a full buffer, so it waits and retries.
        int err = n < 0 ? errno : EAGAIN;
        if (err == EINTR)
            continue;
        if (err != EAGAIN && err != EWOULDBLOCK)
            throwSocketError(CS_CONTEXT, err);
        // Unlike read(), a stalled write raises ETIMEDOUT as a socket error, not the receive
        // time-out. With a 10000 ms time-out, a peer taking bytes every 8 s never times out.
        if (!waitFor(POLLOUT, lastProgress))
            throwSocketError(CS_CONTEXT, ETIMEDOUT);
    }
}

bool CSSocket::sendFile(CSSysFile *file, uint64_t offset, uint64_t count, uint64_t *sent) {
    enter_();
    *sent = 0;
    int64_t lastProgress = nowMicroseconds();
    while (*sent < count) {
        // Each call moves at most SEND_FILE_CHUNK bytes, so 5 GiB goes in three calls or more.
        uint64_t piece = count - *sent < SEND_FILE_CHUNK ? count - *sent : SEND_FILE_CHUNK;
        // Passing a position makes sendfile leave the file's own offset unchanged. The position is
        // recomputed from offset + *sent on every round.
        off_t position = (off_t)(offset + *sent);
        ssize_t n = sendfile(myHandle.load(), file->sf_getHandle(), &position, (size_t)piece);
        checkPendingSignal();
        if (n > 0) {
            *sent += (uint64_t)n;
            lastProgress = nowMicroseconds();
            continue;
        }
        /* The file ends before `count`: it shrank while it was sent. */
        if (n == 0)
            break;
        int err = errno;
        if (err == EINTR)
            continue;
        // False is returned only before any byte has gone, so the caller can still copy the whole
        // range itself. Once some bytes are sent, the same error is thrown.
        if ((err == EINVAL || err == ENOSYS) && *sent == 0)
            return false;
        if (err != EAGAIN && err != EWOULDBLOCK)
            throwSocketError(CS_CONTEXT, err);
        if (!waitFor(POLLOUT, lastProgress))
            throwSocketError(CS_CONTEXT, ETIMEDOUT);
    }
    return true;
}

void CSSocket::flush() {}

// An error number of 0 is raised as end of stream. The address text sits on the stack, so raising
// the error allocates no text here.
void CSSocket::throwSocketError(const char *func, const char *file, int line, int err) {
    char address[ADDRESS_TEXT_SIZE];
    formatAddress(sizeof(address), address);
    if (err == 0)
        CSException::throwEOFError(func, file, line, address);
    CSException::throwFileError(func, file, line, address, err);
}

// Goes through throwTimeout so the message carries this socket's time-out and address.
void CSSocket::throwReceiveTimeout() {
    throwTimeout(CS_CONTEXT);
}

void CSSocket::throwTimeout(const char *func, const char *file, int line) {
    char address[ADDRESS_TEXT_SIZE];
    formatAddress(sizeof(address), address);
    // The message gives the configured time-out in milliseconds and the host:service text.
    CSException::throwExceptionf(func, file, line, CS_ERR_RECEIVE_TIMEOUT, "Receive timeout: %lu ms, on: %s",
                                 (unsigned long)myTimeout, address);
}
