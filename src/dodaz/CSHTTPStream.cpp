/*
 * Implements HTTP header lists and the HTTP input and output streams that wrap a plain byte
 * stream. CSHTTPHeaders keeps CSHeader name/value pairs in a vector and sets the keep-alive and
 * expect flags as headers are added. CSHTTPInputStream.readHead reads lines up to the empty line.
 * It parses the first line as a request or status line and the rest as headers, then checks
 * Content-Length. readBody reads that many bytes or, without it, lines up to an empty line.
 * CSHTTPOutputStream collects headers and a body; writeHead sends the status line, the headers,
 * Content-Length and an optional Content-Range.
 */
#include "CSHTTPStream.h"

#include "CSException.h"
#include "CSLog.h"
#include "CSStorage.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

/* Digits of a status code that are looked at; more cannot fit 32 bits anyway. */
constexpr size_t STATUS_TEXT_SIZE = 16;

// Every malformed-head case in this file ends here with CS_ERR_BAD_HTTP_HEADER.
[[noreturn]] void throwBadHeader() {
    CSException::throwException(CS_CONTEXT, CS_ERR_BAD_HTTP_HEADER, "Bad HTTP header");
}

// Only the space character counts, so a tab stays part of a token; an all-space rest gives length.
uint32_t skipSpaces(const char *text, uint32_t length, uint32_t i) {
    while (i < length && text[i] == ' ')
        i++;
    return i;
}

// Index of the first space at or after i, or length when there is none.
uint32_t tokenEnd(const char *text, uint32_t length, uint32_t i) {
    while (i < length && text[i] != ' ')
        i++;
    return i;
}

// Steps back over trailing spaces but never below start, so an all-space range becomes empty.
uint32_t trimEnd(const char *text, uint32_t start, uint32_t end) {
    while (end > start && text[end - 1] == ' ')
        end--;
    return end;
}

// end must not be below start; the caller owns the returned reference.
CSString *newToken(const char *text, uint32_t start, uint32_t end) {
    return CSString::newString(text + start, end - start);
}

/* The status code as atoi reads it, kept within 32 bits. */
int32_t parseStatus(const char *text, uint32_t length) {
    // The token is copied into a terminated buffer because the line text goes on past it; for "200
    // OK" with length 3 this gives "200", and a token longer than 15 characters is cut.
    char digits[STATUS_TEXT_SIZE];
    snprintf(digits, sizeof(digits), "%.*s", (int)length, text);
    return cs_str_to_int32(digits);
}

[[noreturn]] void throwBodyTooLarge() {
    CSException::throwExceptionf(CS_CONTEXT, CS_ERR_BAD_HTTP_HEADER,
                                 "HTTP body too large (more than %u bytes)", CSHTTPInputStream::MAX_BODY);
}

bool isNamed(const CSHeader *header, const char *name) {
    // A header without a name never matches.
    return header->getName() && header->getName()->compare(name) == 0;
}

} // namespace

/* ---- CSHeader ---- */

CSHeader::~CSHeader() {
    if (myName)
        myName->release();
    if (myValue)
        myValue->release();
}

CSHeader *CSHeader::newHeader(CSString *name, CSString *value) {
    // Takes over name and value, either of which may be null; on allocation failure it releases
    // both before throwing, so callers must not release them again.
    CSHeader *header = new (std::nothrow) CSHeader(name, value);
    if (!header) {
        if (name)
            name->release();
        if (value)
            value->release();
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    }
    return header;
}

/* ---- CSHTTPHeaders ---- */

CSHTTPHeaders::~CSHTTPHeaders() {
    delete myHeaders;
}

void CSHTTPHeaders::addHeader(CSHeader *header) {
    // The vector is made on the first header added.
    if (!myHeaders) {
        myHeaders = new (std::nothrow) CSVector(HEADER_GROWTH);
        if (!myHeaders) {
            // The header reference was taken over, so it is released before the throw.
            header->release();
            CSException::throwOSError(CS_CONTEXT, ENOMEM);
        }
    }
    CSString *value = header->getValue();
    if (isNamed(header, "Connection") && value && value->compare("Keep-Alive") == 0)
        myKeepAlive = true;
    // Any other Expect value, or none at all, marks an unknown expectation.
    if (isNamed(header, "Expect")) {
        if (value && value->compare("100-continue") == 0)
            myExpectContinue = true;
        else
            myUnknownExpectation = true;
    }
    myHeaders->add(header);
}

void CSHTTPHeaders::addHeader(const char *name, const char *value) {
    // Both strings stay in CSRef until newHeader takes them, so a throw from the second newString
    // releases the first; a null value gives a header without a value.
    CSRef<CSString> nameString(CSString::newString(name));
    CSRef<CSString> valueString(value ? CSString::newString(value) : nullptr);
    addHeader(CSHeader::newHeader(nameString.detach(), valueString.detach()));
}

void CSHTTPHeaders::addHeader(const char *name, uint32_t nameLength, const char *value,
                              uint32_t valueLength) {
    // The texts need not be terminated; exactly the given lengths are used.
    CSRef<CSString> nameString(CSString::newString(name, nameLength));
    CSRef<CSString> valueString(CSString::newString(value, valueLength));
    addHeader(CSHeader::newHeader(nameString.detach(), valueString.detach()));
}

void CSHTTPHeaders::addHeader(const char *name, CSString *value) {
    // The value is taken over first, so it is released if making the name throws.
    CSRef<CSString> valueString(value);
    CSRef<CSString> nameString(CSString::newString(name));
    addHeader(CSHeader::newHeader(nameString.detach(), valueString.detach()));
}

void CSHTTPHeaders::removeHeader(CSString *name) {
    // The name is taken over and released on return; its C string is used while the reference
    // still holds it.
    CSRef<CSString> owned(name);
    removeHeader(name->getCString());
}

void CSHTTPHeaders::removeHeader(const char *name) {
    if (!myHeaders)
        return;
    // Walks backwards so removing index i - 1 leaves the indexes still to visit unchanged; every
    // header of that name goes.
    for (uint32_t i = myHeaders->size(); i > 0; i--) {
        if (isNamed(static_cast<CSHeader *>(myHeaders->get(i - 1)), name))
            myHeaders->remove(i - 1);
    }
}

CSHeader *CSHTTPHeaders::findHeader(const char *name) const {
    // The first header of the name wins; later duplicates are not seen.
    for (uint32_t i = 0; i < getHeaderCount(); i++) {
        CSHeader *header = getHeader(i);
        if (isNamed(header, name))
            return header;
    }
    return nullptr;
}

CSString *CSHTTPHeaders::getHeaderValue(const char *name) const {
    CSHeader *header = findHeader(name);
    if (!header || !header->getValue())
        return nullptr;
    // Returns a new reference that the caller must release, unlike getHeaderText, whose pointer is
    // borrowed from the header.
    header->getValue()->retain();
    return header->getValue();
}

const char *CSHTTPHeaders::getHeaderText(const char *name) const {
    CSHeader *header = findHeader(name);
    return header && header->getValue() ? header->getValue()->getCString() : nullptr;
}

uint32_t CSHTTPHeaders::getHeaderCount() const {
    return myHeaders ? myHeaders->size() : 0;
}

CSHeader *CSHTTPHeaders::getHeader(uint32_t i) const {
    return myHeaders ? static_cast<CSHeader *>(myHeaders->get(i)) : nullptr;
}

void CSHTTPHeaders::clearHeaders() {
    /* The list is kept: the next message of the connection fills it again. */
    if (myHeaders)
        myHeaders->removeAll();
    myKeepAlive = myExpectContinue = myUnknownExpectation = false;
}

/* ---- CSHTTPInputStream ---- */

CSHTTPInputStream::~CSHTTPInputStream() {
    // Releases the head strings and then the wrapped stream that newStream took over.
    freeHead();
    myStream->release();
}

CSHTTPInputStream *CSHTTPInputStream::newStream(CSInputStream *stream) {
    CSHTTPInputStream *http = new (std::nothrow) CSHTTPInputStream(stream);
    if (!http) {
        // The stream was to be taken over, so it is released on failure.
        stream->release();
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    }
    return http;
}

void CSHTTPInputStream::close() {
    myStream->close();
}

int CSHTTPInputStream::read() {
    return myStream->read();
}

uint32_t CSHTTPInputStream::read(void *buffer, uint32_t length) {
    return myStream->read(buffer, length);
}

int CSHTTPInputStream::peek() {
    return myStream->peek();
}

void CSHTTPInputStream::reset() {
    myStream->reset();
}

const char *CSHTTPInputStream::identify() {
    return myStream->identify();
}

void CSHTTPInputStream::freeHead() {
    clearHeaders();
    // Each string is released and nulled, so a later readHead or the destructor cannot release it
    // twice.
    CSString **strings[] = {&myMethod, &myRequestURI, &myHTTPVersion, &myReason};
    for (CSString **string : strings) {
        if (*string)
            (*string)->release();
        *string = nullptr;
    }
    myStatus = 0;
    myBody.clear();
}

void CSHTTPInputStream::readHead(bool trace) {
    enter_();
    // Drops the head and body of the previous message before reading the next one.
    freeHead();
    for (uint32_t lineCount = 0;; lineCount++) {
        bool tooLong;
        // Lines longer than MAX_LINE are rejected; a false result ends the head just as the empty
        // line does.
        bool more = myStream->readLine(&myLine, MAX_LINE, &tooLong);
        if (tooLong)
            throwBadHeader();
        if (!more)
            break;
        const char *text = myLine.getBuffer(true);
        uint32_t length = myLine.length();
        // The raw lines go to standard output, with a log note before the first one.
        if (trace) {
            if (lineCount == 0)
                cs_log(CSLOG_NOTE, "=== HTTP Request (Header) ===\n");
            printf("%s\n", text);
        }
        if (length == 0)
            break;
        /* A NUL would cut the text that later checks see, behind the length that was parsed. */
        if (memchr(text, 0, length))
            throwBadHeader();
        if (lineCount == 0) {
            parseStartLine(text, length);
            continue;
        }
        // lineCount also counts the start line, so header lines at counts 1 through
        // MAX_HEADER_LINES are accepted, which is MAX_HEADER_LINES of them.
        if (lineCount > MAX_HEADER_LINES)
            throwBadHeader();
        parseHeaderLine(text, length);
    }
    uint64_t announced;
    // Called only for its checks, so a malformed or conflicting Content-Length fails readHead.
    getContentLength(&announced);
}

void CSHTTPInputStream::parseStartLine(const char *line, uint32_t length) {
    uint32_t start = skipSpaces(line, length, 0);
    uint32_t end = tokenEnd(line, length, start);
    // A first token starting with HTTP marks a status line: "HTTP/1.1 404 Not Found" gives version
    // "HTTP/1.1", status 404 and reason "Not Found", and the reason runs to the line's end, spaces
    // included.
    if (end - start >= 4 && memcmp(line + start, "HTTP", 4) == 0) {
        myHTTPVersion = newToken(line, start, end);
        start = skipSpaces(line, length, end);
        end = tokenEnd(line, length, start);
        myStatus = parseStatus(line + start, end - start);
        start = skipSpaces(line, length, end);
        myReason = newToken(line, start, length);
        return;
    }
    // Otherwise it is a request line such as "GET /a HTTP/1.1". A missing token gives an empty
    // string, and text after the third token is ignored.
    myMethod = newToken(line, start, end);
    start = skipSpaces(line, length, end);
    end = tokenEnd(line, length, start);
    myRequestURI = newToken(line, start, end);
    start = skipSpaces(line, length, end);
    end = tokenEnd(line, length, start);
    myHTTPVersion = newToken(line, start, end);
}

void CSHTTPInputStream::parseHeaderLine(const char *line, uint32_t length) {
    uint32_t nameStart = skipSpaces(line, length, 0);
    const char *colon = static_cast<const char *>(memchr(line + nameStart, ':', length - nameStart));
    // Without a colon the whole line is the name and the value is empty.
    uint32_t nameEnd = colon ? (uint32_t)(colon - line) : length;
    uint32_t valueStart = colon ? skipSpaces(line, length, nameEnd + 1) : length;
    uint32_t valueEnd = trimEnd(line, valueStart, length);
    nameEnd = trimEnd(line, nameStart, nameEnd);
    // An empty name, as in ": v", is rejected.
    if (nameEnd == nameStart)
        throwBadHeader();
    // A colon followed only by spaces is rejected, while a colon at the very end gives an empty
    // value: "X:" is accepted but "X:  " throws.
    if (colon && valueStart == length && length > (uint32_t)(colon - line) + 1)
        throwBadHeader();
    addHeader(line + nameStart, nameEnd - nameStart, line + valueStart, valueEnd - valueStart);
}

// Every Content-Length must parse and all must agree: 10 and 10 pass, while 10 and 12 throw.
// Without any, length is 0 and the result false.
bool CSHTTPInputStream::getContentLength(uint64_t *length) const {
    bool found = false;
    uint64_t announced = 0;
    for (uint32_t i = 0; i < getHeaderCount(); i++) {
        CSHeader *header = getHeader(i);
        if (!isNamed(header, "Content-Length"))
            continue;
        uint64_t value;
        if (!header->getValue() || !cs_parse_uint64(header->getValue()->getCString(), &value))
            throwBadHeader();
        if (found && value != announced)
            throwBadHeader();
        found = true;
        announced = value;
    }
    *length = announced;
    return found;
}

bool CSHTTPInputStream::hasTransferEncoding() const {
    for (uint32_t i = 0; i < getHeaderCount(); i++) {
        // Only the header's presence counts; its value is not looked at.
        if (isNamed(getHeader(i), "Transfer-Encoding"))
            return true;
    }
    return false;
}

void CSHTTPInputStream::readBody() {
    enter_();
    myBody.setLength(0);
    uint64_t announced;
    if (!getContentLength(&announced)) {
        readBodyLines();
        return;
    }
    // The 64-bit value is checked against MAX_BODY first, so the cast below keeps it whole.
    if (announced > MAX_BODY)
        throwBodyTooLarge();
    uint32_t total = (uint32_t)announced;
    // The buffer is sized to the whole body up front and filled in place.
    myBody.setLength(total);
    uint32_t got = 0;
    while (got < total) {
        uint32_t n = myStream->read(myBody.getBuffer(false) + got, total - got);
        // A zero read before the announced length means the data ended early; the length is cut to
        // what arrived before the throw.
        if (n == 0) {
            myBody.setLength(got);
            CSException::throwException(CS_CONTEXT, CS_ERR_POST_INCOMPLETE, "POST data incomplete");
        }
        got += n;
    }
}

void CSHTTPInputStream::readBodyLines() {
    enter_();
    for (;;) {
        // Room left under MAX_BODY for further lines.
        uint32_t room = MAX_BODY - myBody.length();
        bool tooLong;
        /* Each stored line takes one byte more for its line feed. */
        CSRef<CSStringBuffer> line(myStream->readLine(room ? room - 1 : 0, &tooLong));
        if (tooLong)
            throwBodyTooLarge();
        // A missing line or an empty one ends the body, and the empty line is not stored.
        if (!line || line->length() == 0)
            return;
        /* Doubling keeps a body of many short lines from costing a copy per line. */
        myBody.setGrowth(myBody.length() > BODY_GROWTH ? myBody.length() : BODY_GROWTH);
        myBody.append(line->data(), line->length());
        // Each line is stored with a line feed as its ending.
        myBody.append('\n');
    }
}

/* ---- CSHTTPOutputStream ---- */

CSHTTPOutputStream::~CSHTTPOutputStream() {
    myStream->release();
}

// On allocation failure it releases the stream that it was to take over.
CSHTTPOutputStream *CSHTTPOutputStream::newStream(CSOutputStream *stream) {
    CSHTTPOutputStream *http = new (std::nothrow) CSHTTPOutputStream(stream);
    if (!http) {
        stream->release();
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    }
    return http;
}

void CSHTTPOutputStream::close() {
    myStream->close();
}

void CSHTTPOutputStream::write(int b) {
    myStream->write(b);
}

void CSHTTPOutputStream::write(const void *data, uint32_t length) {
    myStream->write(data, length);
}

void CSHTTPOutputStream::flush() {
    myStream->flush();
}

void CSHTTPOutputStream::reset() {
    myStream->reset();
}

const char *CSHTTPOutputStream::identify() {
    return myStream->identify();
}

void CSHTTPOutputStream::print(uint64_t value) {
    myStream->print(value);
}

void CSHTTPOutputStream::print(int32_t value) {
    myStream->print(value);
}

void CSHTTPOutputStream::print(const CSString *text) {
    myStream->print(text);
}

void CSHTTPOutputStream::print(const char *text) {
    myStream->print(text);
}

// writeHead sends a Content-Range only for a non-zero length with status 200.
void CSHTTPOutputStream::setRange(uint64_t start, uint64_t length, uint64_t total) {
    myRangeStart = start;
    myRangeLength = length;
    myTotalLength = total;
}

void CSHTTPOutputStream::appendBody(const char *text) {
    appendBody(text, (uint32_t)strlen(text));
}

void CSHTTPOutputStream::appendBody(const char *data, uint32_t length) {
    // Content-Length follows the body length after every append.
    myBody.append(data, length);
    myContentLength = myBody.length();
}

void CSHTTPOutputStream::appendBody(int32_t value) {
    char text[NUMBER_SIZE];
    snprintf(text, sizeof(text), "%d", value);
    appendBody(text);
}

void CSHTTPOutputStream::appendBody(uint32_t value) {
    char text[NUMBER_SIZE];
    snprintf(text, sizeof(text), "%" PRIu32, value);
    appendBody(text);
}

void CSHTTPOutputStream::appendBody(uint64_t value) {
    char text[NUMBER_SIZE];
    snprintf(text, sizeof(text), "%" PRIu64, value);
    appendBody(text);
}

void CSHTTPOutputStream::setBody(CSStringBuffer *buffer) {
    myBody.clear();
    myBody.swap(buffer);
    // Content-Length is taken from the text swapped in.
    myContentLength = myBody.length();
}

void CSHTTPOutputStream::clear() {
    clearHeaders();
    myBody.clear();
    myContentLength = 0;
    // A zero range length means the next reply has no Content-Range.
    setRange(0, 0, 0);
}

void CSHTTPOutputStream::writeHead(bool trace) {
    enter_();
    // A code that is not listed still gets a reason text, "Unknown Code".
    const char *reason = getReason(myStatus);
    if (trace) {
        cs_log(CSLOG_NOTE, "--- HTTP Reply (Header) ---\n");
        printf("HTTP/1.1 %d %s\n", myStatus, reason);
    }
    myStream->print("HTTP/1.1 ");
    myStream->print(myStatus);
    myStream->print(" ");
    myStream->print(reason);
    myStream->print("\r\n");
    // Headers are written in the order they were added; a header without a value is written as
    // "Name: ".
    for (uint32_t i = 0; i < getHeaderCount(); i++) {
        CSHeader *header = getHeader(i);
        if (trace)
            printf("%s: %s\n", header->getName()->getCString(),
                   header->getValue() ? header->getValue()->getCString() : "");
        myStream->print(header->getName());
        myStream->print(": ");
        if (header->getValue())
            myStream->print(header->getValue());
        myStream->print("\r\n");
    }
    if (trace)
        printf("Content-Length: %" PRIu64 "\n", myContentLength);
    // Content-Length is written after the added headers, from myContentLength.
    myStream->print("Content-Length: ");
    myStream->print(myContentLength);
    myStream->print("\r\n");
    if (myRangeLength != 0 && myStatus == 200) {
        // The end of the range is inclusive: start 100, length 50 and total 1000 give "bytes
        // 100-149/1000".
        uint64_t last = myRangeStart + myRangeLength - 1;
        if (trace)
            printf("Content-Range: bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64 "\n", myRangeStart, last,
                   myTotalLength);
        myStream->print("Content-Range: bytes ");
        myStream->print(myRangeStart);
        myStream->print("-");
        myStream->print(last);
        myStream->print("/");
        myStream->print(myTotalLength);
        myStream->print("\r\n");
    }
    if (trace)
        printf("\n");
    // The empty line ends the head.
    myStream->print("\r\n");
}

// The reason phrase for a status code; a code not listed, such as 418, gives "Unknown Code".
const char *CSHTTPOutputStream::getReason(int32_t status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Time-out";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Request Entity Too Large";
    case 414:
        return "Request-URI Too Large";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Requested range not satisfiable";
    case 417:
        return "Expectation Failed";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Time-out";
    case 505:
        return "HTTP Version not supported";
    default:
        return "Unknown Code";
    }
}
