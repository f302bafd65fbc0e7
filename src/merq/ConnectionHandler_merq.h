/*
 * One connection handler of the network's pool: a daemon thread that takes its
 * turn for work, then serves the HTTP requests of a connection one after
 * another (keep-alive) while they arrive. A connection left idle goes back to
 * the network until its next request; one that ends is closed. Each request is
 * dispatched on its method; exactly one reply is written per request: the
 * handler's own, the reply it prepared (sent by the loop), or, after an error,
 * the error document, after which the connection is closed.
 *
 * The request handlers live in files of their own (Download_merq, Upload_merq,
 * PostCommands_merq, Session_merq, XMLCommands_merq); they share the request
 * state below. The handler owns its streams, its path and its space reference.
 *
 * The connection's socket is kept beside the streams for the graceful close
 * after an error reply, for downloads sent straight from the file, and so that
 * a stopping server can interrupt the connection.
 *
 * Thread-safety: a handler's request state is used by its own thread only; the
 * pool fields are atomic: waitingForTurn changes under MSNetwork's listener
 * lock, counted under the handler list's mutex (see Network_merq.h). The
 * connection's socket is set and taken away under myConnectionLock, which
 * interruptConnection() holds while it reaches the socket from another thread.
 */
#pragma once

#include "CSMutex.h"
#include "CSThread.h"
#include "CSURL.h"

#include <atomic>

class BVSpace;
class CSFile;
class CSHTTPInputStream;
class CSHTTPOutputStream;
class CSPath;
class CSSocket;
class CSString;
class MERQRequest;
class MSConnection;

class MSConnectionHandler : public CSDaemon, public CSURL {
public:
    static constexpr uint32_t PATH_LIMIT = 150;      /* characters of a request path */
    static constexpr uint32_t TRANSFER_SIZE = 65536; /* bytes per file read or write */
    static constexpr uint32_t DISCARD_SIZE = 8192;   /* bytes of an unused request body dropped per read */
    static constexpr size_t SERVER_TEXT_SIZE = 150;  /* the "Server" header value, terminator included */
    /*
     * Milliseconds before the work loop runs again after a failed accept
     * (descriptors exhausted, connection aborted ...); the daemon waits this
     * long only after an exception, since doWork() itself never asks to wait.
     */
    static constexpr uint64_t RETRY_PAUSE = 100;

    /* A new handler registered in `list`; the caller owns the reference. */
    static MSConnectionHandler *newHandler(CSThreadList *list);
    ~MSConnectionHandler() override;

    /* Both bases are objects; the thread's reference count is the handler's. */
    void retain() override { CSDaemon::retain(); }
    void release() override { CSDaemon::release(); }

    /* One piece of work: take a connection, serve it, park or close it. Always asks to be called again. */
    bool doWork() override;
    /* The handler's end: MSNetwork::connectionHandlerDied. */
    uint32_t completeWork() override;

    /* Pool state (see MSNetwork). */
    std::atomic<bool> waitingForTurn{false};
    std::atomic<int64_t> lastAcceptTime{0}; /* seconds */
    std::atomic<bool> counted{false};

    /* The request loop. */
    bool openStream();
    void closeStream();
    /* Hands the connection, idle between requests, back to the network. */
    void parkStream();
    /* Serves requests until the connection ends; true when it stays open, idle, for its next one. */
    bool serviceConnection();
    /* Splits the request URI; true when it began with the repository prefix. */
    bool parseRequestURI();
    /* Raises when the request may not use its space. */
    void verifySpace();

    /* Replies. */
    void prepareReply(bool keepAlive);
    void writeReply(bool html, int32_t status, const char *message);
    void writeException();
    /* The HTTP status of an error code; `html` and the status flags to add come back too. */
    static int32_t statusForException(int32_t code, bool *html, uint32_t *addFlags);
    /* Answers "Expect: 100-continue" once, before the body of the request is read. */
    void sendContinue();
    /* The connection ends after the current request (its reply was cut short, or the stream is unusable). */
    void endConnection() { myEndConnection = true; }
    /*
     * From another thread (a stopping server): the connection's reads end now,
     * with `sending` its writes too. A handler between connections has none to
     * interrupt; one that takes a connection after its must-quit flag was set
     * interrupts that itself.
     */
    void interruptConnection(bool sending) CS_EXCLUDES(myConnectionLock);

    /* Methods and commands, each in its own file. */
    void handleGet();
    void handlePut();
    void handlePost();
    void doLogin();
    void verifySession();
    void doRemove();
    void doRename();
    void doDeleteSpace();
    void doXMLCommand(bool encrypted);
    void doCreateSpace(MERQRequest *request);
    void writeSpaceList(MERQRequest *request);

    /* The leading decimal digits of a header value (UINT64_MAX when they overflow), or `absent` for null. */
    static uint64_t leadingDecimal(const char *text, uint64_t absent);

    /* The request's file under the repository data directory (a new reference). */
    CSPath *newRequestPath();

    /* CSURL callbacks. */
    void parameter(const char *name, const char *value) override;
    void setProtocol(const char *) override {}
    void setUser(const char *) override {}
    void setPassword(const char *) override {}
    void setHost(const char *) override {}
    void setPort(const char *) override {}
    void setPath(const char *text) override;

    /* Request state, valid between parseRequestURI and the end of the request. */
    CSHTTPInputStream *getInput() const { return myInput; }
    CSHTTPOutputStream *getOutput() const { return myOutput; }
    CSString *getPath() const { return myPath; }
    uint32_t getSpaceID() const { return mySpaceID; }
    BVSpace *getSpace() const { return mySpace; }
    /* Replaces the request's current space (takes the reference). */
    void setSpace(BVSpace *space);

protected:
    explicit MSConnectionHandler(CSThreadList *list);

private:
    /* Refuses a request whose body this server cannot frame. */
    void checkFraming();
    /* Reads and drops the announced body of a request whose handler does not use it. */
    void discardBody();
    void dispatch(CSString *method);
    void sendPreparedReply();
    void releaseRequest();
    /* The connection's socket, borrowed: only the handler's own thread takes it away. */
    CSSocket *getSocket() CS_EXCLUDES(myConnectionLock);
    /* Sends `count` bytes of the file from `offset` as the reply body; the bytes sent come back. */
    uint64_t sendBody(CSFile *file, uint64_t offset, uint64_t count);

    bool myReplyPending = false;
    bool myContinueSent = false;
    bool myEndConnection = false;
    /* The connection's wait for its next request ran out while it was idle. */
    bool myExpired = false;
    /* The connection being served; its parts are in the fields below meanwhile. */
    MSConnection *myConnection = nullptr;
    CSMutex myConnectionLock;
    CSSocket *mySocket CS_GUARDED_BY(myConnectionLock) = nullptr;
    CSHTTPInputStream *myInput = nullptr;
    CSHTTPOutputStream *myOutput = nullptr;
    bool mySpacePrefix = false;
    CSString *myPath = nullptr;
    uint32_t mySpaceID = 0;
    BVSpace *mySpace = nullptr;

public:
    /* Set by the upload for its MD5 time-out reply. */
    uint64_t md5Offset = 0;
    uint64_t fileLength = 0;
};
