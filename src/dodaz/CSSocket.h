/*
 * A TCP socket over IPv4: a listening socket (after publish), a socket
 * accepted from a listener, or a socket connected to a remote address. It owns
 * the operating-system handle and the address texts used in error messages.
 * Reads return as soon as some bytes are there and may time out; writes hand
 * over every byte and time out the same way when the peer stops reading.
 *
 * newSocket() returns a closed socket with one reference owned by the caller;
 * identify() returns a text owned by the socket, valid until close().
 *
 * Thread-safety: a socket is used by one thread at a time, with two
 * exceptions: a listening socket may be closed by another thread while handler
 * threads accept on it (the handle is atomic, and an accept that fails because
 * the listener was closed reports the closed port without touching its texts);
 * and interrupt() may be called from any thread while the owner reads, writes
 * or closes (myHandleLock keeps it off a descriptor the socket no longer owns).
 */
#pragma once

#include "CSMutex.h"
#include "CSObject.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CSSysFile;

class CSSocket : public CSRefObject {
public:
    static constexpr size_t HOST_TEXT_SIZE = 100;    /* accepted peer's address text, terminator incl. */
    static constexpr size_t IDENTITY_SIZE = 200;     /* identify() text, terminator included (bytes) */
    static constexpr size_t ADDRESS_TEXT_SIZE = 300; /* address text in messages, terminator incl. */
    static constexpr uint32_t MAX_PORT = 65535;      /* highest TCP port number */
    static constexpr uint32_t DRAIN_TIME = 2000;     /* milliseconds a graceful close waits for the peer */
    static constexpr uint32_t DRAIN_LIMIT = 1024 * 1024;    /* bytes a graceful close discards at most */
    static constexpr uint32_t DRAIN_CHUNK = 4096;           /* bytes discarded per receive call */
    static constexpr uint64_t SEND_FILE_CHUNK = 0x7ffff000; /* most bytes one sendfile call moves */

    ~CSSocket() override;

    /* Starts the socket layer once per process: SIGPIPE is ignored from then on. */
    static void initSockets();
    static CSSocket *newSocket();

    /* Receive and send time-out in milliseconds; 0 waits for ever. Survives close(). */
    void setTimeout(uint32_t milliseconds);
    uint32_t getTimeout() const { return myTimeout; }

    /* The address text: host, then ":" and service when there is one; cut to fit `length`. */
    virtual void formatAddress(size_t length, char *buffer);
    /* Listens on all interfaces at the service (name or number) or else at `port`. */
    virtual void publish(const char *service, int32_t port);
    /* Connects to "host" or "host:service"; `port` serves when there is no service. */
    virtual void open(const char *address, int32_t port);
    /* Accepts the next connection of `listener` into this socket; blocks until one arrives. */
    virtual void open(CSSocket *listener);
    /*
     * Accepts a connection that already waits on `listener` into this socket;
     * false, without waiting, when none does. A closed listener raises
     * CS_ERR_PORT_CLOSED.
     */
    bool tryOpen(CSSocket *listener);
    virtual void close();
    /* The next byte (0 to 255), or -1 when the peer has closed. */
    virtual int read();
    /* Some bytes, at most `length`; 0 when the peer has closed. */
    virtual int32_t read(void *buffer, uint32_t length);
    /* A socket cannot look ahead: always -1. */
    virtual int peek();
    virtual void write(int b);
    virtual void write(const void *data, uint32_t length);
    /* Writes are not buffered here: does nothing. */
    virtual void flush();
    /*
     * Sends `count` bytes of `file` from `offset` without copying them through
     * a user-space buffer, with the time-out of write(). *sent receives the
     * bytes sent: fewer than `count` only when the file ended first (it shrank).
     * False, with nothing sent, when the system cannot send from this file;
     * the caller then copies the bytes itself.
     */
    bool sendFile(CSSysFile *file, uint64_t offset, uint64_t count, uint64_t *sent);
    virtual const char *identify();

    /*
     * Closes after an error reply without losing it: the sending side is shut
     * down, what the peer still sends is read and dropped (at most DRAIN_TIME
     * or DRAIN_LIMIT), then the socket is closed. Never throws.
     */
    void closeGracefully();

    /*
     * Ends the connection from another thread (a stopping server cuts off its
     * clients): reads return end-of-stream from now on, also one that already
     * waits; with `sending`, writes fail as well, also one waiting for the peer
     * to take bytes. The socket stays interrupted until it is closed. Never
     * throws; does nothing to a closed socket.
     */
    void interrupt(bool sending);
    bool isInterrupted() const { return myInterrupted.load(); }

    /*
     * Raises the receive time-out error of this socket: for a connection whose
     * wait for its next request was kept elsewhere (see CSSocketSet) and ran out.
     */
    [[noreturn]] void throwReceiveTimeout();

    bool isOpen() const { return myHandle.load() >= 0; }
    /* Local port when listening, peer port when accepted or connected; 0 when closed. */
    uint32_t getPort() const { return myPort; }

private:
    friend class CSSocketSet;

    CSSocket() = default;

    void openInternal();
    /* Hand the descriptor to the socket and take it back, ordered against interrupt(). */
    void adoptHandle(int handle);
    int dropHandle();
    void setNoDelay();
    void setNonBlocking();
    void setBlocking();
    void setBlockingMode(bool blocking);
    void connectTo(const void *address, uint32_t addressLength);
    /* Waits for `events` until `since` + the time-out; false when that has passed. */
    bool waitFor(short events, int64_t since);
    void writeBlock(const char *data, uint32_t length);
    [[noreturn]] void throwSocketError(const char *func, const char *file, int line, int err);
    [[noreturn]] void throwTimeout(const char *func, const char *file, int line);
    /* The next connection of `listener`, -1 when none waits; fills the peer's address. */
    int acceptFrom(CSSocket *listener, void *peer);
    void adoptPeer(int handle, const void *peer);

    /* Set and cleared under myHandleLock (adoptHandle, dropHandle); the owner reads it without the lock. */
    std::atomic<int> myHandle{-1};
    std::atomic<bool> myInterrupted{false};
    /* Orders interrupt() against the end of the descriptor in close(). */
    CSMutex myHandleLock;
    char *myHost = nullptr;
    char *myService = nullptr;
    char *myIdentity = nullptr;
    uint32_t myPort = 0;
    uint32_t myTimeout = 0; /* milliseconds; 0 = none */

    static std::atomic<bool> gSocketsUp;
};
