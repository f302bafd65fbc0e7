/*
 * Manages one reusable HTTP/1.1 client connection whose streams are built lazily by open() on the
 * first sendHead() and torn down by close(). The required order per exchange is sendHead,
 * sendBody, readReply, readBody or readSmallBody, then endReply. Send failures are caught and
 * recorded in mySendFailed and mySendError so that readReply() can still try to read the server's
 * answer and report that error only when none comes. endReply() only closes the socket and sets
 * myDisconnected; the next sendHead() then releases the old streams and reopens.
 */
#include "MCConnection.h"

#include "CSHTTPStream.h"
#include "CSSocket.h"
#include "CSStream.h"
#include "MCErrors.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <new>

namespace {

constexpr uint32_t SMALL_READ = 4096; /* bytes per read of a body held in memory */

} // namespace

MCConnection *MCConnection::newConnection(const char *host, uint32_t port) {
    enter_();
    // The length check keeps the host within myHost, and the port must lie in 1..MAX_PORT.
    if (strlen(host) > HOST_MAX || port == 0 || port > CSSocket::MAX_PORT)
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_URL, "Bad server address: %s:%u", host, port);
    MCConnection *connection = new (std::nothrow) MCConnection();
    if (!connection)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    snprintf(connection->myHost, sizeof(connection->myHost), "%s", host);
    connection->myPort = port;
    return connection;
}

MCConnection::~MCConnection() {
    close();
}

void MCConnection::setTimeout(uint32_t milliseconds) {
    myTimeout = milliseconds;
    // The stored timeout also applies to sockets opened later by open().
    if (mySocket)
        mySocket->setTimeout(milliseconds);
}

void MCConnection::open() {
    enter_();
    CSSocket::initSockets();
    CSRef<CSSocket> socket(CSSocket::newSocket());
    socket->setTimeout(myTimeout);
    socket->open(myHost, (int32_t)myPort);
    CSRef<CSInputStream> input(CSSocketInputStream::newStream(socket.get()));
    // Each detach() hands ownership to the wrapping stream; if any step throws, the remaining
    // CSRefs release what was built.
    CSRef<CSInputStream> buffered(CSBufferedInputStream::newStream(input.detach()));
    CSRef<CSHTTPInputStream> http(CSHTTPInputStream::newStream(buffered.detach()));
    CSRef<CSOutputStream> output(CSSocketOutputStream::newStream(socket.get()));
    myOutput = CSBufferedOutputStream::newStream(output.detach());
    myInput = http.detach();
    mySocket = socket.detach();
    // Resets the count so wasReused() is false for the first request on the new socket.
    myRequests = 0;
}

void MCConnection::close() {
    if (myOutput)
        myOutput->release();
    if (myInput)
        myInput->release();
    if (mySocket) {
        mySocket->close();
        mySocket->release();
    }
    myOutput = nullptr;
    myInput = nullptr;
    mySocket = nullptr;
    // Clearing these flags lets the next sendHead() start from a clean state after any failure.
    myDisconnected = false;
    myBodyKnown = false;
    myBodyRemaining = 0;
}

void MCConnection::sendHead(const char *method, const char *uri, const CSHTTPHeaders *headers,
                            uint64_t bodyLength) {
    enter_();
    if (myDisconnected)
        close();
    if (!mySocket)
        open();
    // True from the second request on the same socket onward.
    myReused = myRequests++ > 0;
    mySendFailed = false;
    CSStaticStringBuffer head;
    head.appendf("%s %s HTTP/1.1\r\nHost: %s:%u\r\n", method, uri, myHost, myPort);
    for (uint32_t i = 0; headers && i < headers->getHeaderCount(); i++) {
        CSHeader *header = headers->getHeader(i);
        head.appendf("%s: %s\r\n", header->getName()->getCString(),
                     header->getValue() ? header->getValue()->getCString() : "");
    }
    // Content-Length is always written, 0 included, so the server never waits for a body.
    head.appendf("Content-Length: %" PRIu64 "\r\n\r\n", bodyLength);
    // The head goes through sendBody() so a write failure is recorded rather than thrown.
    sendBody(head.data(), head.length());
}

bool MCConnection::sendBody(const void *data, uint32_t length) {
    enter_();
    // Once a write has failed, later writes are dropped and only report the failure.
    if (mySendFailed)
        return false;
    try_(a) {
        myOutput->write(data, length);
    }
    catch_(a) {
        mySendError.copyFrom(CSException::current());
        mySendFailed = true;
    }
    return !mySendFailed;
}

CSHTTPInputStream *MCConnection::readReply() {
    enter_();
    if (!mySocket || myDisconnected)
        CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY, "No request was sent");
    sendBody("", 0);
    try_(a) {
        if (!mySendFailed)
            myOutput->flush();
    }
    catch_(a) {
        mySendError.copyFrom(CSException::current());
        mySendFailed = true;
    }
    try_(b) {
        myInput->readHead(false);
        if (!myInput->getHTTPVersion())
            CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY,
                                        "The server closed the connection without a reply");
        if (myInput->getMethod())
            CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY,
                                        "The server sent a request instead of a reply");
    }
    // Any failure here closes the connection; when the send had failed, its error replaces the
    // read error, since it names the real cause.
    catch_(b) {
        close();
        if (mySendFailed)
            CSException::current().copyFrom(mySendError);
        throw_();
    }
    const char *connection = myInput->getHeaderText("Connection");
    myCloseAfterReply = mySendFailed || (connection && strcasecmp(connection, "close") == 0);
    myBodyKnown = myInput->getContentLength(&myBodyRemaining);
    // With no announced length the body runs until the server closes, so the connection cannot be
    // reused.
    if (!myBodyKnown) {
        myBodyRemaining = UINT64_MAX;
        myCloseAfterReply = true;
    }
    return myInput;
}

uint32_t MCConnection::readBody(void *buffer, uint32_t length) {
    enter_();
    if (!myInput || myBodyRemaining == 0 || length == 0)
        return 0;
    // Clamping stops a read from running into the next pipelined reply.
    if (length > myBodyRemaining)
        length = (uint32_t)myBodyRemaining;
    uint32_t n = myInput->read(buffer, length);
    if (n == 0) {
        bool cut = myBodyKnown;
        myBodyRemaining = 0;
        // A zero read before a known length is reached means the reply was truncated; with an
        // unknown length it is the normal end.
        if (cut) {
            close();
            CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY, "The server's reply ended early");
        }
        return 0;
    }
    myBodyRemaining -= n;
    return n;
}

void MCConnection::readSmallBody() {
    enter_();
    // An announced length is checked up front; the loop below still bounds bodies whose length was
    // not announced.
    if (myBodyKnown && myBodyRemaining > CSHTTPInputStream::MAX_BODY)
        CSException::throwExceptionf(CS_CONTEXT, MC_ERR_BAD_REPLY, "Reply body too large: %" PRIu64 " bytes",
                                     myBodyRemaining);
    CSStringBuffer *body = myInput->getBodyBuffer();
    body->setLength(0);
    char piece[SMALL_READ];
    while (uint32_t n = readBody(piece, sizeof(piece))) {
        if (body->length() + n > CSHTTPInputStream::MAX_BODY)
            CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY, "Reply body too large");
        body->append(piece, n);
    }
    body->getBuffer(true);
}

void MCConnection::endReply() {
    // Leftover body bytes would corrupt the next reply on this socket, so it is closed; only the
    // socket is closed, so the reply stream stays readable.
    if ((myCloseAfterReply || myBodyRemaining != 0) && mySocket) {
        mySocket->close();
        myDisconnected = true;
        myBodyRemaining = 0;
    }
}
