/*
 * Runs as a daemon that takes one HTTP connection at a time from MSNetwork and answers its
 * requests. doWork calls openStream to adopt a connection's socket and streams, then
 * serviceConnection, which loops readHead, dispatch and sendPreparedReply. When the loop ends,
 * parkStream hands an idle connection back and closeStream ends any other. myReplyPending is set
 * before each request and cleared once a reply is written. If an exception escapes while it is
 * still set, closeStream sends writeException's error document, with statusForException choosing
 * the HTTP status. mySocket is only read or changed under myConnectionLock, so interruptConnection
 * and getSocket see a consistent pointer while the handler works.
 */
#include "ConnectionHandler_merq.h"

#include "Connection_merq.h"
#include "Network_merq.h"
#include "Restore_merq.h"
#include "Space_merq.h"
#include "config_merq.h"
#include "merq_errors.h"
#include "merq_version.h"

#include "CSException.h"
#include "CSHTTPStream.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSSocket.h"
#include "CSString.h"
#include "CSSys.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

// Starts every XML reply document built by writeReply and writeException.
const char XML_DECLARATION[] = "<?xml version='1.0' encoding='UTF-8' ?>";
// Written without its terminator (sizeof - 1) to a client that sent "Expect: 100-continue".
const char CONTINUE_REPLY[] = "HTTP/1.1 100 Continue\r\n\r\n";
/* Status flag added to the space's flags when the client must recover its space. */
constexpr uint32_t FLAG_RECOVERY_REQUIRED = 0x200;
/* Status flag added when the repository is full. */
constexpr uint32_t FLAG_REPOSITORY_FULL = 0x10;
/* The operating system's name in the "Server" header, terminator included (bytes). */
constexpr size_t OS_NAME_SIZE = 65;
/* Bytes a reply document grows by: a status or error document fits in one step. */
constexpr uint32_t DOCUMENT_GROWTH = 512;
/* "/" + repository name + "/", terminator included (bytes). */
constexpr size_t PREFIX_SIZE = SystemParameters::REPOSITORY_NAME_MAX + 3;

/*
 * The headers every reply starts with. They never change, so each is one
 * shared object that a reply takes a reference to instead of a copy.
 */
class StandardHeaders {
public:
    // Function-local static: built once on first use and destroyed at program exit, when its
    // destructor releases the four headers.
    static const StandardHeaders &get() {
        static const StandardHeaders headers;
        return headers;
    }
    /* Adds a shared header to the reply. */
    static void add(CSHTTPOutputStream *output, CSHeader *header) {
        // Each reply takes its own reference, so a reply dropping the header never frees the
        // shared object.
        header->retain();
        output->addHeader(header);
    }

    CSHeader *server;      /* the server's version and the operating system it runs on */
    CSHeader *contentType; /* "text/html" until a handler says otherwise */
    CSHeader *keepAlive;
    CSHeader *close;

private:
    StandardHeaders() {
        char system[OS_NAME_SIZE];
        CSSys::sys_getOSName(system, sizeof(system));
        char text[MSConnectionHandler::SERVER_TEXT_SIZE];
        // snprintf truncates to SERVER_TEXT_SIZE, so a long OS name cannot overflow the header
        // text.
        snprintf(text, sizeof(text), "MERQ/%s (%s)", MERQ_SERVER_VERSION, system);
        server = make("Server", text);
        contentType = make("Content-Type", "text/html");
        keepAlive = make("Connection", "Keep-Alive");
        close = make("Connection", "close");
    }
    ~StandardHeaders() {
        for (CSHeader *header : {server, contentType, keepAlive, close})
            header->release();
    }
    static CSHeader *make(const char *name, const char *value) {
        // If the second newString throws, the CSRef releases the first string; detach then hands
        // both strings to the header.
        CSRef<CSString> nameString(CSString::newString(name));
        CSRef<CSString> valueString(CSString::newString(value));
        return CSHeader::newHeader(nameString.detach(), valueString.detach());
    }
};

/*
 * The space number that starts a path under the repository prefix: plain
 * decimal digits without sign or leading zero, ending the segment, within 32
 * bits. Anything else is no space number (0).
 */
uint32_t spaceNumberOf(const char *segment) {
    // A first character outside 1 to 9 rejects "", "0", "01" and "-1" at once.
    if (*segment < '1' || *segment > '9')
        return 0;
    uint64_t value = 0;
    const char *p = segment;
    for (; *p >= '0' && *p <= '9'; p++) {
        value = value * 10 + (uint64_t)(*p - '0');
        // Checked after every digit, so value never exceeds 10 * UINT32_MAX + 9 and cannot wrap 64
        // bits; "4294967296" gives 0.
        if (value > UINT32_MAX)
            return 0;
    }
    // The number must fill the whole segment: "42/x" gives 42, but "42a" gives 0.
    return *p == 0 || *p == '/' ? (uint32_t)value : 0;
}

void appendElement(CSStringBuffer *document, const char *name, const char *value) {
    document->appendf("<%s>%s</%s>", name, value, name);
}

void appendHTTPStatus(CSStringBuffer *document, int32_t status) {
    document->appendf("<httpstatus>%d %s</httpstatus>", (int)status, CSHTTPOutputStream::getReason(status));
}

void buildHTMLPage(CSStringBuffer *page, int32_t status, const char *message) {
    const char *reason = CSHTTPOutputStream::getReason(status);
    page->append("<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\"><html><head>");
    page->appendf("<title>%d %s</title></head><body><h1>%s</h1>", (int)status, reason, reason);
    page->append("<p>");
    page->append(message);
    page->append("</p></body></html>");
}

/*
 * The space's restore data, loaded first when it has not been since start-up.
 * A failure to load it is logged and the record's values are sent: the client
 * still learns that it must recover.
 */
void appendRestoreData(CSStringBuffer *document, BVSpace *space) {
    enter_();
    try_(a) {
        // May throw; the catch below only logs it, so the record's current values are still
        // written.
        readSpaceRestoreState(space);
    }
    catch_(a) {
        CSException::logException();
    }
    document->appendf("<restoreid>%" PRIu64 "</restoreid><lastlog>%" PRIu32 "</lastlog><logoffset>%" PRIu64
                      "</logoffset>",
                      space->restoreID.load(), space->lastLog.load(), space->logOffset.load());
}

} // namespace

// Returns absent only for a null text. A text with no leading digit gives 0, digits stop at the
// first non-digit ("123abc" gives 123), and overflow saturates to UINT64_MAX.
uint64_t MSConnectionHandler::leadingDecimal(const char *text, uint64_t absent) {
    if (!text)
        return absent;
    uint64_t value = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
        uint64_t digit = (uint64_t)(*p - '0');
        // value * 10 + digit fits exactly when value <= (UINT64_MAX - digit) / 10, so this stops
        // one step before wrapping.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

MSConnectionHandler::MSConnectionHandler(CSThreadList *list) : CSDaemon(list, RETRY_PAUSE) {}

MSConnectionHandler *MSConnectionHandler::newHandler(CSThreadList *list) {
    // Allocation failure is turned into an ENOMEM OS error exception instead of a null handler.
    MSConnectionHandler *handler = new (std::nothrow) MSConnectionHandler(list);
    if (!handler)
        CSException::throwOSError("MSConnectionHandler::newHandler", __FILE__, __LINE__, ENOMEM);
    handler->lastAcceptTime = CSSys::sys_time();
    return handler;
}

MSConnectionHandler::~MSConnectionHandler() {
    releaseRequest();
    if (myOutput)
        myOutput->release();
    if (myInput)
        myInput->release();
    if (mySocket)
        mySocket->release();
    if (myConnection)
        myConnection->release();
    // Runs last, after every stream, socket and connection reference has been dropped.
    MSNetwork::decrementHandlerCount(this);
}

bool MSConnectionHandler::doWork() {
    enter_();
    /* A failed accept leaves here; the daemon logs it and calls again after RETRY_PAUSE. */
    if (!openStream()) {
        // No connection to serve: the handler is asked to stop instead of polling again.
        setMustQuit();
        return false;
    }
    bool idle = false;
    try_(a) {
        idle = serviceConnection();
    }
    // Errors are only logged here. myReplyPending stays set, so closeStream still answers the
    // client with an error document.
    catch_(a) {
        if (SystemParameters::isVerbose())
            CSException::logException();
    }
    if (idle)
        parkStream();
    else
        closeStream();
    // Drops the last request's path and space references even when the connection was parked.
    releaseRequest();
    return false;
}

uint32_t MSConnectionHandler::completeWork() {
    enter_();
    MSNetwork::connectionHandlerDied(this);
    return 0;
}

bool MSConnectionHandler::openStream() {
    enter_();
    CSRef<MSConnection> connection(MSNetwork::openConnection(this));
    // A null connection means nothing was accepted; doWork treats this as a reason to stop.
    if (!connection)
        return false;
    CSSocket *taken;
    CSHTTPInputStream *input;
    CSHTTPOutputStream *output;
    // take moves ownership out of the connection. The CSRef wrappers release each object if a
    // later step throws before it is stored in a member.
    connection->take(&taken, &input, &output);
    CSRef<CSSocket> socket(taken);
    CSRef<CSHTTPInputStream> inputRef(input);
    CSRef<CSHTTPOutputStream> outputRef(output);
    // An expired connection is remembered here and cleared on the connection. serviceConnection
    // then fails its first request with a receive timeout.
    myExpired = connection->expired;
    connection->expired = false;
    myConnection = connection.detach();
    uint32_t timeout = SystemParameters::getConnectionTimeout();
    if (socket->getTimeout() != timeout)
        socket->setTimeout(timeout);
    // A parked connection keeps its streams, including any read-ahead bytes; a fresh one gets
    // buffered HTTP streams built over the socket.
    if (!inputRef) {
        inputRef.reset(CSHTTPInputStream::newStream(
            CSBufferedInputStream::newStream(CSSocketInputStream::newStream(socket.get()))));
        outputRef.reset(CSHTTPOutputStream::newStream(
            CSBufferedOutputStream::newStream(CSSocketOutputStream::newStream(socket.get()))));
    }
    myInput = inputRef.detach();
    myOutput = outputRef.detach();
    CSScopedLock guard(&myConnectionLock);
    // Stored under the lock so interruptConnection sees either no socket or this one.
    mySocket = socket.detach();
    /* A stop that began before the socket was registered here found nothing to interrupt. */
    if (mustQuit() || MSNetwork::isShuttingDown())
        mySocket->interrupt(false);
    return true;
}

void MSConnectionHandler::parkStream() {
    enter_();
    CSSocket *socket;
    {
        CSScopedLock guard(&myConnectionLock);
        // Detached under the lock, so interruptConnection stops reaching a socket that now belongs
        // to the parked connection.
        socket = mySocket;
        mySocket = nullptr;
    }
    // The streams' references pass to the connection, so the members are cleared without a
    // release.
    myConnection->hold(socket, myInput, myOutput);
    myInput = nullptr;
    myOutput = nullptr;
    MSConnection *connection = myConnection;
    myConnection = nullptr;
    MSNetwork::parkConnection(connection);
}

void MSConnectionHandler::interruptConnection(bool sending) {
    CSScopedLock guard(&myConnectionLock);
    if (mySocket)
        mySocket->interrupt(sending);
}

CSSocket *MSConnectionHandler::getSocket() {
    CSScopedLock guard(&myConnectionLock);
    return mySocket;
}

void MSConnectionHandler::closeStream() {
    enter_();
    bool errorReplied = false;
    if (myOutput) {
        // A pending reply means the request ended in an exception before its reply was sent.
        if (myReplyPending) {
            errorReplied = true;
            try_(a) {
                writeException();
            }
            catch_(a) {
                /* A stopping server may have cut the connection off: that error reply had no reader. */
                if (!mustQuit())
                    CSException::logException();
            }
        }
        // The CSRef releases the stream when this block ends.
        CSRef<CSHTTPOutputStream> output(myOutput);
        myOutput = nullptr;
    }
    if (myInput) {
        CSRef<CSHTTPInputStream> input(myInput);
        myInput = nullptr;
    }
    CSRef<CSSocket> socket;
    {
        CSScopedLock guard(&myConnectionLock);
        // The socket reference moves into the CSRef under the lock and is released at the latest
        // when the method returns.
        socket.reset(mySocket);
        mySocket = nullptr;
    }
    /* Closing with unread input would reset the connection and lose the error document. */
    if (socket && errorReplied)
        socket->closeGracefully();
    myReplyPending = false;
    if (myConnection) {
        // The socket is released before the connection, and endConnection is called only when a
        // connection was held.
        socket.reset();
        CSRef<MSConnection> connection(myConnection);
        myConnection = nullptr;
        connection.reset();
        MSNetwork::endConnection();
    }
}

bool MSConnectionHandler::serviceConnection() {
    enter_();
    bool trace = SystemParameters::isTrace();
    if (trace)
        cs_log(CSLOG_NOTE, "serviceConnection() start\n");
    myEndConnection = false;
    bool idle = false;
    try_(a) {
        for (;;) {
            /* An error before the next request's path is parsed must not report the previous request's space.
             */
            releaseRequest();
            // Stays true until a reply is written; an exception escaping the loop leaves it set
            // for closeStream.
            myReplyPending = true;
            myContinueSent = false;
            if (myExpired) {
                myExpired = false;
                // Raised before reading, so a connection that expired while parked is answered
                // like one that timed out.
                getSocket()->throwReceiveTimeout();
            }
            myInput->readHead(trace);
            CSString *method = myInput->getMethod();
            // No method means the input ended without a request; idle stays false, so the
            // connection is closed.
            if (!method)
                break;
            if (trace)
                cs_logf(CSLOG_NOTE, "Method: %s\n", method->getCString());
            dispatch(method);
            // A handler that sent its own reply has cleared the flag; otherwise the reply it
            // prepared in myOutput is sent now.
            if (myReplyPending)
                sendPreparedReply();
            /* A stopping server takes no further request on this connection. */
            if (myEndConnection || mustQuit())
                break;
            /* Without a pipelined request read ahead, the connection waits for its next one without a
             * handler. */
            if (myInput->getBuffered() == 0) {
                idle = true;
                break;
            }
        }
        // Leaving the loop normally leaves no error to report.
        myReplyPending = false;
    }
    catch_(a) {
        if (trace)
            cs_log(CSLOG_NOTE, "serviceConnection() exception\n");
        throw_();
    }
    if (trace)
        cs_log(CSLOG_NOTE, "serviceConnection() end\n");
    return idle;
}

void MSConnectionHandler::dispatch(CSString *method) {
    enter_();
    checkFraming();
    if (method->equals("GET")) {
        // GET handlers never read the body, so it is consumed here to keep the next request's head
        // in place.
        discardBody();
        handleGet();
    } else if (method->equals("PUT")) {
        handlePut();
    } else if (method->equals("POST")) {
        handlePost();
    } else {
        CSException::throwCoreError(CS_CONTEXT, CS_ERR_UNKNOWN_METHOD, method->getCString());
    }
}

void MSConnectionHandler::checkFraming() {
    enter_();
    /* A chunked body would otherwise be read as the next request. */
    if (myInput->hasTransferEncoding())
        CSException::throwException(CS_CONTEXT, CS_ERR_BAD_HTTP_HEADER,
                                    "Bad HTTP header: Transfer-Encoding is not supported");
}

// Reads and drops Content-Length bytes. A missing or zero length reads nothing, and a read of 0
// bytes before the end throws, so 400 is sent.
void MSConnectionHandler::discardBody() {
    enter_();
    uint64_t remaining;
    if (!myInput->getContentLength(&remaining) || remaining == 0)
        return;
    // A client waiting for "100 Continue" would otherwise never send the body being waited for.
    sendContinue();
    char scratch[DISCARD_SIZE];
    while (remaining > 0) {
        uint32_t n =
            myInput->read(scratch, remaining < sizeof(scratch) ? (uint32_t)remaining : sizeof(scratch));
        if (n == 0)
            CSException::throwException(CS_CONTEXT, CS_ERR_POST_INCOMPLETE, "Request body incomplete");
        remaining -= n;
    }
}

void MSConnectionHandler::sendPreparedReply() {
    enter_();
    // Cleared before writing, so a failed write leaves closeStream no error reply to try on the
    // same broken stream.
    myReplyPending = false;
    myOutput->writeHead(SystemParameters::isTrace());
    myOutput->write(myOutput->getBodyData(), myOutput->getBodyLength());
    myOutput->flush();
}

void MSConnectionHandler::sendContinue() {
    enter_();
    if (myContinueSent || !myInput->isExpectContinue())
        return;
    // At most one interim reply per request: serviceConnection resets myContinueSent before each
    // request.
    myContinueSent = true;
    myOutput->write(CONTINUE_REPLY, sizeof(CONTINUE_REPLY) - 1);
    myOutput->flush();
}

void MSConnectionHandler::releaseRequest() {
    // Each request starts with no path, space or prefix.
    if (myPath)
        myPath->release();
    myPath = nullptr;
    setSpace(nullptr);
    mySpaceID = 0;
    mySpacePrefix = false;
}

// Adopts the reference passed in and releases the old one only after the member no longer points
// to it.
void MSConnectionHandler::setSpace(BVSpace *space) {
    BVSpace *old = mySpace;
    mySpace = space;
    if (old)
        old->release();
}

bool MSConnectionHandler::parseRequestURI() {
    enter_();
    releaseRequest();
    CSString *uri = myInput->getRequestURI();
    // A request without a URI is parsed as an empty path.
    parseURL(uri ? uri->getCString() : "");
    uint32_t length = myPath ? myPath->length() : 0;
    if (length > PATH_LIMIT)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH,
                                     "Requested file path too long (%" PRIu32 " characters > %" PRIu32 ")",
                                     length, PATH_LIMIT);
    // locate returns length or more when ".." is absent, so any occurrence, even inside a name
    // such as "a..b", is rejected.
    if (myPath && myPath->locate(0, "..") < length)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH, "Illegal path: %s",
                                     myPath->getCString());
    return mySpacePrefix;
}

void MSConnectionHandler::setPath(const char *text) {
    enter_();
    char prefix[PREFIX_SIZE];
    // With repository "repo", "/repo/42/x" matches the prefix; rest is "42/x", the space number is
    // 42 and the path stays "42/x".
    snprintf(prefix, sizeof(prefix), "/%s/", SystemParameters::getRepositoryName());
    size_t prefixLength = strlen(prefix);
    const char *rest;
    if (strncmp(text, prefix, prefixLength) == 0) {
        mySpacePrefix = true;
        rest = text + prefixLength;
        mySpaceID = spaceNumberOf(rest);
        // When get finds no space, mySpaceID stays set, and verifySpace reports the space as
        // missing rather than unnamed.
        if (mySpaceID)
            setSpace(SpaceDatabase::get(mySpaceID));
    } else {
        mySpacePrefix = false;
        rest = text;
    }
    // Outside the prefix, one leading "/" is dropped: "/other" becomes "other".
    if (*rest == '/')
        rest++;
    // Built before the old path is released, so a throwing newString leaves the previous path
    // intact.
    CSString *path = CSString::newString(rest);
    if (myPath)
        myPath->release();
    myPath = path;
}

// A query parameter with a listed name (compared without case) replaces any header of the matching
// name. Parameters without a value, or with other names, are ignored.
void MSConnectionHandler::parameter(const char *name, const char *value) {
    enter_();
    if (!value)
        return;
    static const struct {
        const char *parameter;
        const char *header;
    } overrides[] = {{"SeekPos", "Seek-Pos"}, {"MaximumLength", "Maximum-Length"}, {"P1RID", "P1RID"}};
    for (const auto &o : overrides) {
        if (strcasecmp(name, o.parameter) == 0) {
            myInput->removeHeader(o.header);
            myInput->addHeader(o.header, value);
            return;
        }
    }
}

void MSConnectionHandler::verifySpace() {
    enter_();
    if (mySpace) {
        if (mySpace->isDisabled())
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_SPACE_DISABLED,
                                         "Space %" PRIu32 " has been disabled", mySpaceID);
        // A request without a P1RID header counts as restore ID 1. Values with trailing text use
        // only their leading digits.
        uint64_t restoreID = leadingDecimal(myInput->getHeaderText("P1RID"), 1);
        if (restoreID != getCurrentRestoreID())
            CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_RECOVERY_REQUIRED,
                                         "Space %" PRIu32 " disabled, client side recovery required",
                                         mySpaceID);
        return;
    }
    if (mySpaceID)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_NO_SUCH_SPACE, "Space %" PRIu32 " does not exist",
                                     mySpaceID);
    if (!myPath || myPath->length() == 0)
        CSException::throwException(CS_CONTEXT, MERQ_ERR_NO_SPACE, "No space specified in URL");
    // Only reached when the request has no space at all; the message adds the path when there is
    // one.
    CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_NO_SPACE, "No space specified in URL: %s",
                                 myPath->getCString());
}

CSPath *MSConnectionHandler::newRequestPath() {
    enter_();
    /* Only a path that starts with a space number stays inside that space's directory. */
    if (!mySpaceID || !myPath)
        CSException::throwException(CS_CONTEXT, MERQ_ERR_NO_SPACE, "No space specified in URL");
    // newPath takes over a reference, so one is added to keep myPath valid for releaseRequest.
    myPath->retain();
    return CSPath::newPath(CSPath::newPath(SystemParameters::getRepositoryData()), myPath);
}

void MSConnectionHandler::prepareReply(bool keepAlive) {
    enter_();
    // Clears anything a previous request left in the shared output stream before the status and
    // standard headers are set.
    myOutput->clear();
    myOutput->setStatus(200);
    const StandardHeaders &headers = StandardHeaders::get();
    StandardHeaders::add(myOutput, headers.server);
    StandardHeaders::add(myOutput, headers.contentType);
    StandardHeaders::add(myOutput, keepAlive ? headers.keepAlive : headers.close);
}

void MSConnectionHandler::writeReply(bool html, int32_t status, const char *message) {
    enter_();
    CSStaticStringBuffer document(DOCUMENT_GROWTH);
    if (html) {
        buildHTMLPage(&document, status, message);
    } else {
        document.append(XML_DECLARATION);
        document.append("<brimvault>");
        appendHTTPStatus(&document, status);
        // Space flags are reported only when the request resolved to an existing space.
        if (mySpace)
            document.appendf("<status>%d</status>", (int)mySpace->flags.load());
        appendElement(&document, "intresult", "0");
        appendElement(&document, "message", message);
        document.append("</brimvault>");
    }
    myOutput->setStatus(status);
    myOutput->setBody(&document);
}

int32_t MSConnectionHandler::statusForException(int32_t code, bool *html, uint32_t *addFlags) {
    *html = false;
    *addFlags = 0;
    // Positive codes are OS errno values. Missing files and directories give an HTML 404; every
    // other positive code gives 500.
    if (code == ENOENT || code == ENOTDIR) {
        *html = true;
        return 404;
    }
    if (code > 0)
        return 500;
    switch (code) {
    case 0:
        return 200;
    case MERQ_ERR_MD5_FAILED:
    case MERQ_ERR_BAD_BODY:
        return 417;
    case MERQ_ERR_MD5_TIMEOUT:
        // An MD5 timeout is answered with 100; writeException then adds the offset reached and the
        // file length.
        return 100;
    case CS_ERR_UNKNOWN_METHOD:
        return 405;
    case CS_ERR_BAD_HTTP_HEADER:
    case CS_ERR_POST_INCOMPLETE:
    case MERQ_ERR_BAD_REQUEST:
        return 400;
    case MERQ_ERR_RECOVERY_REQUIRED:
        *addFlags = FLAG_RECOVERY_REQUIRED;
        return 503;
    case MERQ_ERR_REPOSITORY_FULL:
        *addFlags = FLAG_REPOSITORY_FULL;
        return 503;
    case MERQ_ERR_FILE_NOT_FOUND:
        *html = true;
        return 404;
    case MERQ_ERR_SPACE_DISABLED:
        return 503;
    case MERQ_ERR_ILLEGAL_PATH:
    case MERQ_ERR_NO_SPACE:
        return 403;
    case MERQ_ERR_NO_SUCH_SPACE:
        *addFlags = BVSpace::FLAG_DELETED;
        return 404;
    default:
        break;
    }
    /* Failures of the command codecs are answered in the document with status 200. */
    if (code == MERQ_XML_ERROR_BASE - 1 || code == MERQ_XML_ERROR_BASE - 2 ||
        (code <= MERQ_AES_ERROR_BASE - 1 && code >= MERQ_AES_ERROR_BASE - 6))
        return 200;
    return 500;
}

void MSConnectionHandler::writeException() {
    enter_();
    CSException &e = CSException::current();
    int32_t code = e.getErrorCode();
    bool html;
    uint32_t addFlags;
    int32_t status = statusForException(code, &html, &addFlags);
    uint32_t flags = 0;
    // A missing file or directory reports no space flags; addFlags can still add flags.
    if (mySpaceID && mySpace && code != ENOENT && code != ENOTDIR)
        flags = mySpace->flags.load();
    flags |= addFlags;
    // Error statuses drop the headers a handler had set and close the connection. A 100 or 200
    // keeps them.
    if (status != 100 && status != 200) {
        myOutput->clearHeaders();
        StandardHeaders::add(myOutput, StandardHeaders::get().close);
    }
    // Clears any range a handler set, so the reply carries the whole error document.
    myOutput->setRange(0, 0, 0);
    myOutput->setStatus(status);
    CSStaticStringBuffer document(DOCUMENT_GROWTH);
    if (html) {
        buildHTMLPage(&document, status, e.getMessage());
    } else {
        document.append(XML_DECLARATION);
        document.append("<brimvault>");
        appendHTTPStatus(&document, status);
        document.appendf("<status>%" PRIu32 "</status>", flags);
        document.appendf("<exception><errorcode>%d</errorcode>", (int)code);
        appendElement(&document, "message", e.getMessage());
        document.append("</exception>");
        // A client told to recover also receives the restore ID, last log and offset it must
        // recover from.
        if (code == MERQ_ERR_RECOVERY_REQUIRED && mySpace) {
            appendRestoreData(&document, mySpace);
        }
        if (code == MERQ_ERR_MD5_TIMEOUT)
            document.appendf("<md5offset>%" PRIu64 "</md5offset><filelength>%" PRIu64 "</filelength>",
                             md5Offset, fileLength);
        document.append("</brimvault>");
    }
    myOutput->setBody(&document);
    // Cleared before writing, so a failing write is not answered with a second error reply.
    myReplyPending = false;
    myOutput->writeHead(SystemParameters::isTrace());
    myOutput->write(myOutput->getBodyData(), myOutput->getBodyLength());
    myOutput->flush();
}
