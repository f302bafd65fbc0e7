/*
 * One HTTP/1.1 connection from the client to the server, built from the
 * system's own streams: a CSSocket, a buffered socket output stream for the
 * request, and a CSHTTPInputStream over a buffered socket input stream for the
 * reply. A request is its head (sendHead), its body (sendBody, streamed), and
 * the reply (readReply, then the body through readBody or readSmallBody, then
 * endReply). The connection opens itself when a request needs it, and closes
 * when a reply says "Connection: close", when a reply's body was not read to
 * its end, and after any failure.
 *
 * When the server refuses a request while its body is still being sent, the
 * server answers and closes; sendBody then reports the failed connection and
 * readReply still reads the answer, so the caller sees the server's reason
 * instead of a broken pipe.
 *
 * Ownership: newConnection() returns one reference the caller owns; the reply
 * stream returned by readReply() is borrowed and valid until the next request.
 * Thread-safety: a connection is used by one thread at a time.
 */
#pragma once

#include "CSException.h"
#include "CSObject.h"

#include <cstdint>

class CSBufferedOutputStream;
class CSHTTPHeaders;
class CSHTTPInputStream;
class CSSocket;

class MCConnection : public CSObject {
public:
    /* How long a read or write may wait for the server (milliseconds); longer than its MD5 checks. */
    static constexpr uint32_t DEFAULT_TIMEOUT = 300000;
    static constexpr uint32_t HOST_MAX = 99; /* characters of the host name */

    static MCConnection *newConnection(const char *host, uint32_t port);
    ~MCConnection() override;

    void setTimeout(uint32_t milliseconds);
    const char *getHost() const { return myHost; }
    uint32_t getPort() const { return myPort; }

    /*
     * Opens the connection when it is closed and writes "METHOD URI HTTP/1.1",
     * "Host", the given headers (may be null) and "Content-Length".
     */
    void sendHead(const char *method, const char *uri, const CSHTTPHeaders *headers, uint64_t bodyLength);
    /* Writes body bytes; false once the connection has failed (readReply may still get the reason). */
    bool sendBody(const void *data, uint32_t length);
    /*
     * Sends what is buffered and reads the reply head. Throws when no reply
     * comes (a failed send's own error when the body could not be sent).
     */
    CSHTTPInputStream *readReply();
    /* Whether the reply announced its body length. */
    bool hasBodyLength() const { return myBodyKnown; }
    /* Up to `length` bytes of the reply body; 0 at its end. A body cut short throws. */
    uint32_t readBody(void *buffer, uint32_t length);
    /* Reads the whole body into the reply stream's body buffer (at most CSHTTPInputStream::MAX_BODY). */
    void readSmallBody();
    /*
     * Ends the exchange: disconnects when the reply asked for it or its body was
     * not read to its end. The reply stream stays readable until the next request.
     */
    void endReply();
    /* Whether the last request went out on a connection that had served one before. */
    bool wasReused() const { return myReused; }
    void close();

private:
    MCConnection() = default;
    void open();

    char myHost[HOST_MAX + 1] = "";
    uint32_t myPort = 0;
    uint32_t myTimeout = DEFAULT_TIMEOUT;
    CSSocket *mySocket = nullptr;
    CSBufferedOutputStream *myOutput = nullptr;
    CSHTTPInputStream *myInput = nullptr;
    uint32_t myRequests = 0; /* requests sent on the open connection */
    bool myReused = false;
    bool myDisconnected = false; /* the socket is closed; the reply stream is still readable */
    bool mySendFailed = false;
    CSException mySendError; /* why the body could not be sent */
    bool myBodyKnown = false;
    uint64_t myBodyRemaining = 0;
    bool myCloseAfterReply = false;
};
