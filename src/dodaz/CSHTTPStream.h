/*
 * HTTP/1.1 framing. CSHTTPHeaders is a list of name/value headers (names
 * compared without regard to case) with three facts about a request: whether
 * it asked for keep-alive, whether it expects "100-continue", and whether it
 * sent any other expectation. CSHTTPInputStream reads a request (or reply)
 * head and a body held in memory from the stream it wraps; the body may also
 * be read by the caller as the next bytes of the stream. CSHTTPOutputStream
 * builds a reply: status, headers, a body held in memory, an optional byte
 * range; writeHead writes the head and the body follows through write().
 *
 * The reader faces the network: head lines, the number of header lines and
 * bodies read into memory are bounded, and a bad "Content-Length" is refused.
 *
 * Ownership: both streams take over the reference to the stream they wrap.
 * getHeaderValue returns a reference the caller owns; texts and headers
 * returned by the other accessors are owned by the stream and valid until the
 * next head is read or the reply is cleared.
 *
 * Thread-safety: a stream belongs to one connection handler thread; nothing
 * is locked.
 */
#pragma once

#include "CSStream.h"
#include "CSString.h"

#include <cstdint>

class CSVector;

/* One header; both strings are owned by it (the value may be null). */
class CSHeader : public CSRefObject {
public:
    ~CSHeader() override;
    /* Takes over both references, also when it throws. */
    static CSHeader *newHeader(CSString *name, CSString *value);

    CSString *getName() const { return myName; }
    CSString *getValue() const { return myValue; }

private:
    CSHeader(CSString *name, CSString *value) : myName(name), myValue(value) {}

    CSString *myName;
    CSString *myValue;
};

class CSHTTPHeaders {
public:
    static constexpr uint32_t HEADER_GROWTH = 5; /* list entries */

    CSHTTPHeaders() = default;
    CSHTTPHeaders(const CSHTTPHeaders &) = delete;
    CSHTTPHeaders &operator=(const CSHTTPHeaders &) = delete;
    virtual ~CSHTTPHeaders();

    /* Appends the header (its reference is taken over) and notes keep-alive and expectations. */
    void addHeader(CSHeader *header);
    /* The texts are copied; a null value makes a header without value. */
    void addHeader(const char *name, const char *value);
    void addHeader(const char *name, uint32_t nameLength, const char *value, uint32_t valueLength);
    /* The value's reference is taken over. */
    void addHeader(const char *name, CSString *value);
    /* Removes every header of that name; takes over the reference to `name`. Flags stay. */
    void removeHeader(CSString *name);
    void removeHeader(const char *name);
    /* The first value of that name as a new reference, or null. */
    CSString *getHeaderValue(const char *name) const;
    /* The first value of that name as text owned by the header, or null. */
    const char *getHeaderText(const char *name) const;
    uint32_t getHeaderCount() const;
    /* The i-th header in arrival order, borrowed; null past the end. */
    CSHeader *getHeader(uint32_t i) const;
    /* Drops every header and clears the flags. */
    void clearHeaders();

    bool isKeepAlive() const { return myKeepAlive; }
    bool isExpectContinue() const { return myExpectContinue; }
    bool hasUnknownExpectation() const { return myUnknownExpectation; }

private:
    CSHeader *findHeader(const char *name) const;

    CSVector *myHeaders = nullptr;
    bool myKeepAlive = false;
    bool myExpectContinue = false;
    bool myUnknownExpectation = false;
};

class CSHTTPInputStream : public CSInputStream, public CSHTTPHeaders {
public:
    static constexpr uint32_t MAX_LINE = 8192;        /* bytes of one head line, line end not counted */
    static constexpr uint32_t MAX_HEADER_LINES = 100; /* header lines of one head */
    static constexpr uint32_t MAX_BODY = 1024 * 1024; /* bytes of a body read into memory */
    static constexpr uint32_t BODY_GROWTH = 20;       /* bytes the body buffer grows by */

    ~CSHTTPInputStream() override;
    /* Takes over the reference to `stream`, also when it throws. */
    static CSHTTPInputStream *newStream(CSInputStream *stream);

    void close() override;
    int read() override;
    uint32_t read(void *buffer, uint32_t length) override;
    int peek() override;
    void reset() override;
    const char *identify() override;
    uint32_t getBuffered() const override { return myStream->getBuffered(); }

    /*
     * Forgets the previous message and reads the next head. When the stream
     * ends before the first line, the method and the version stay null. A
     * line of more than MAX_LINE bytes, more than MAX_HEADER_LINES header
     * lines, a NUL byte, a header without name or with a value of blanks
     * only, and a bad "Content-Length" throw CS_ERR_BAD_HTTP_HEADER.
     */
    void readHead(bool trace);
    /*
     * Reads the body into memory: "Content-Length" bytes, or else lines up to
     * an empty line (each stored with a line feed). A body of more than
     * MAX_BODY bytes is refused before it is read (CS_ERR_BAD_HTTP_HEADER);
     * a stream that ends early throws CS_ERR_POST_INCOMPLETE.
     */
    void readBody();
    void freeHead();

    /*
     * Whether the head announced a body length; *length receives it. A value
     * that is not a plain decimal number, or two headers that disagree, throw
     * CS_ERR_BAD_HTTP_HEADER. The length is not bounded here (uploads stream).
     */
    bool getContentLength(uint64_t *length) const;
    /* Whether the head announced a "Transfer-Encoding" (which this reader does not decode). */
    bool hasTransferEncoding() const;

    CSString *getMethod() const { return myMethod; }
    CSString *getRequestURI() const { return myRequestURI; }
    CSString *getHTTPVersion() const { return myHTTPVersion; }
    int32_t getStatus() const { return myStatus; }
    CSString *getReason() const { return myReason; }
    /* The body read by readBody(); not terminated (see getBodyBuffer()). */
    const char *getBodyData() const { return myBody.data(); }
    uint32_t getBodyLength() const { return myBody.length(); }
    CSStringBuffer *getBodyBuffer() { return &myBody; }

private:
    explicit CSHTTPInputStream(CSInputStream *stream)
        : myStream(stream), myLine(CSInputStream::LINE_GROWTH), myBody(BODY_GROWTH) {}

    void parseStartLine(const char *line, uint32_t length);
    void parseHeaderLine(const char *line, uint32_t length);
    void readBodyLines();

    CSInputStream *myStream;
    int32_t myStatus = 0;
    CSString *myMethod = nullptr;
    CSString *myRequestURI = nullptr;
    CSString *myHTTPVersion = nullptr;
    CSString *myReason = nullptr;
    /* The head line being read, kept from one line (and request) to the next. */
    CSStaticStringBuffer myLine;
    CSStaticStringBuffer myBody;
};

class CSHTTPOutputStream : public CSOutputStream, public CSHTTPHeaders {
public:
    static constexpr uint32_t BODY_GROWTH = 120; /* bytes the body buffer grows by */
    static constexpr size_t NUMBER_SIZE = 100;   /* formatted number appended to the body (bytes) */

    ~CSHTTPOutputStream() override;
    /* Takes over the reference to `stream`, also when it throws. */
    static CSHTTPOutputStream *newStream(CSOutputStream *stream);

    void close() override;
    void write(int b) override;
    void write(const void *data, uint32_t length) override;
    const char *getEOL() override { return "\r\n"; }
    void flush() override;
    void reset() override;
    const char *identify() override;
    void print(uint64_t value) override;
    void print(int32_t value) override;
    void print(const CSString *text) override;
    void print(const char *text) override;

    void setStatus(int32_t status) { myStatus = status; }
    int32_t getStatus() const { return myStatus; }
    void setContentLength(uint64_t length) { myContentLength = length; }
    uint64_t getContentLength() const { return myContentLength; }
    /* A partial file reply: `length` bytes from `start` of a file of `total` bytes; length 0 = none. */
    void setRange(uint64_t start, uint64_t length, uint64_t total);
    uint64_t getRangeStart() const { return myRangeStart; }
    uint64_t getRangeLength() const { return myRangeLength; }
    uint64_t getTotalLength() const { return myTotalLength; }

    /* Each append sets the content length to the body's new length. */
    void appendBody(const char *text);
    void appendBody(const char *data, uint32_t length);
    void appendBody(int32_t value);
    void appendBody(uint32_t value);
    void appendBody(uint64_t value);
    /* Replaces the body with the buffer's bytes and leaves the buffer empty. */
    void setBody(CSStringBuffer *buffer);
    const char *getBodyData() const { return myBody.data(); }
    uint32_t getBodyLength() const { return myBody.length(); }

    /* Drops headers and body; content length and range become 0. The status stays. */
    void clear();
    /* Writes the status line, the headers, "Content-Length" and, for 200, "Content-Range". */
    void writeHead(bool trace);
    /* The reason phrase of a status code; "Unknown Code" for codes not in the table. */
    static const char *getReason(int32_t status);

private:
    explicit CSHTTPOutputStream(CSOutputStream *stream) : myStream(stream), myBody(BODY_GROWTH) {}

    CSOutputStream *myStream;
    int32_t myStatus = 0;
    uint64_t myContentLength = 0;
    CSStaticStringBuffer myBody;
    uint64_t myRangeLength = 0;
    uint64_t myRangeStart = 0;
    uint64_t myTotalLength = 0;
};
