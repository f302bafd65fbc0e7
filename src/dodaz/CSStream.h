/*
 * Byte streams. CSInputStream and CSOutputStream are the abstract sources and
 * sinks; the concrete streams sit on a CSFile, on a CSSocket, or on another
 * stream with a 32768-byte buffer inside the object. readLine reads a text
 * line, print writes text and numbers, CSStream::pipe copies one stream into
 * another.
 *
 * Ownership: every newStream returns one reference owned by the caller. The
 * file and buffered streams take over the caller's reference to what they wrap;
 * the socket streams retain the socket, so one socket can carry an input and an
 * output stream. A stream releases what it wraps when it is destroyed; close()
 * closes it. readLine returns a buffer the caller owns.
 *
 * Thread-safety: a stream belongs to one thread at a time; nothing is locked.
 */
#pragma once

#include "CSObject.h"

#include <cstdint>

class CSFile;
class CSSocket;
class CSString;
class CSStringBuffer;

class CSInputStream : public CSRefObject {
public:
    static constexpr uint32_t LINE_GROWTH = 128; /* bytes a line buffer grows by */

    virtual void close() = 0;
    /* The next byte (0 to 255), or -1 at the end of the stream. */
    virtual int read() = 0;
    /* Up to `length` bytes, possibly fewer; 0 at the end of the stream. */
    virtual uint32_t read(void *buffer, uint32_t length) = 0;
    /* The next byte without consuming it, or -1. */
    virtual int peek() = 0;
    /* Goes back to the start where the source allows it. */
    virtual void reset() = 0;
    /* Names the source, for messages; owned by the stream. */
    virtual const char *identify() = 0;
    /* Bytes a read returns without waiting for the source (read ahead into a buffer). */
    virtual uint32_t getBuffered() const { return 0; }

    /*
     * The next line without its end (LF, CR or CR LF), or null when the stream
     * is at its end before the first byte.
     */
    CSStringBuffer *readLine();
    /*
     * As readLine(), but a line of more than `maxLength` bytes is refused
     * without being read into memory: the result is null, *tooLong is set and
     * the stream stays inside that line.
     */
    CSStringBuffer *readLine(uint32_t maxLength, bool *tooLong);
    /*
     * As readLine(maxLength, tooLong), into `line` (emptied first), so that a
     * reader of many lines reuses one buffer. False at the end of the stream
     * before the first byte, and for a line that is too long.
     */
    bool readLine(CSStringBuffer *line, uint32_t maxLength, bool *tooLong);
};

class CSOutputStream : public CSRefObject {
public:
    static constexpr size_t UINT64_TEXT_SIZE = 30; /* print(uint64_t) text, terminator included (bytes) */
    static constexpr size_t INT32_TEXT_SIZE = 20;  /* print(int32_t) text, terminator included (bytes) */

    virtual void close() = 0;
    virtual void write(int b) = 0;
    /* Writes every byte. */
    virtual void write(const void *data, uint32_t length) = 0;
    /* The line end this stream writes. */
    virtual const char *getEOL() { return "\n"; }
    virtual void flush() = 0;
    virtual void reset() = 0;
    virtual const char *identify() = 0;
    virtual void print(uint64_t value);
    virtual void print(int32_t value);
    /* The string stays the caller's. */
    virtual void print(const CSString *text);
    virtual void print(const char *text);
};

class CSStream {
public:
    static constexpr uint32_t PIPE_BUFFER_SIZE = 64000; /* bytes moved per read */

    /* Copies all of `input` to `output`, then closes both; takes over both references. */
    static void pipe(CSOutputStream *output, CSInputStream *input);
};

class CSFileInputStream : public CSInputStream {
public:
    ~CSFileInputStream() override;
    static CSFileInputStream *newStream(CSFile *file);

    void close() override;
    int read() override;
    uint32_t read(void *buffer, uint32_t length) override;
    int peek() override;
    void reset() override;
    const char *identify() override;

private:
    explicit CSFileInputStream(CSFile *file) : myFile(file) {}

    CSFile *myFile;
    uint64_t myPosition = 0;
};

class CSFileOutputStream : public CSOutputStream {
public:
    ~CSFileOutputStream() override;
    static CSFileOutputStream *newStream(CSFile *file);

    void close() override;
    void write(int b) override;
    void write(const void *data, uint32_t length) override;
    const char *getEOL() override;
    void flush() override;
    void reset() override;
    const char *identify() override;

private:
    explicit CSFileOutputStream(CSFile *file) : myFile(file) {}

    CSFile *myFile;
    uint64_t myPosition = 0;
};

class CSSocketInputStream : public CSInputStream {
public:
    ~CSSocketInputStream() override;
    static CSSocketInputStream *newStream(CSSocket *socket);

    void close() override;
    int read() override;
    uint32_t read(void *buffer, uint32_t length) override;
    int peek() override;
    /* A socket cannot go back: throws CS_ERR_NOT_SUPPORTED. */
    void reset() override;
    const char *identify() override;
    /* The socket, borrowed. */
    CSSocket *getSocket() const { return mySocket; }

private:
    explicit CSSocketInputStream(CSSocket *socket) : mySocket(socket) {}

    CSSocket *mySocket;
};

class CSSocketOutputStream : public CSOutputStream {
public:
    ~CSSocketOutputStream() override;
    static CSSocketOutputStream *newStream(CSSocket *socket);

    void close() override;
    void write(int b) override;
    void write(const void *data, uint32_t length) override;
    void flush() override;
    /* A socket cannot go back: throws CS_ERR_NOT_SUPPORTED. */
    void reset() override;
    const char *identify() override;
    /* The socket, borrowed. */
    CSSocket *getSocket() const { return mySocket; }

private:
    explicit CSSocketOutputStream(CSSocket *socket) : mySocket(socket) {}

    CSSocket *mySocket;
};

/*
 * Reads ahead in blocks of BUFFER_SIZE so that single bytes and lines cost no
 * system call each. A block read never mixes buffered bytes with fresh ones:
 * it returns what is left in the buffer, or passes straight through when the
 * buffer is used up.
 */
class CSBufferedInputStream : public CSInputStream {
public:
    static constexpr uint32_t BUFFER_SIZE = 32768; /* bytes */

    ~CSBufferedInputStream() override;
    static CSBufferedInputStream *newStream(CSInputStream *stream);

    void close() override;
    int read() override;
    uint32_t read(void *buffer, uint32_t length) override;
    int peek() override;
    void reset() override;
    const char *identify() override;
    uint32_t getBuffered() const override { return myCount - myPosition; }

private:
    explicit CSBufferedInputStream(CSInputStream *stream) : myStream(stream) {}
    /* Refills a used-up buffer; false when nothing more is there. */
    bool fill();

    CSInputStream *myStream;
    char myBuffer[BUFFER_SIZE];
    uint32_t myCount = 0;
    uint32_t myPosition = 0;
};

/*
 * Collects small writes into one large write of the underlying stream. A
 * write of more than BYPASS_SIZE bytes that does not fit goes straight through
 * after the buffer is flushed, so large bodies are not copied twice.
 */
class CSBufferedOutputStream : public CSOutputStream {
public:
    static constexpr uint32_t BUFFER_SIZE = 32768; /* bytes */
    static constexpr uint32_t BYPASS_SIZE = 16384; /* bytes */

    ~CSBufferedOutputStream() override;
    static CSBufferedOutputStream *newStream(CSOutputStream *stream);

    /* Closes the underlying stream; bytes not flushed are dropped. */
    void close() override;
    void write(int b) override;
    void write(const void *data, uint32_t length) override;
    /* Hands the buffered bytes on in one write; does not flush the underlying stream. */
    void flush() override;
    void reset() override;
    const char *identify() override;

private:
    explicit CSBufferedOutputStream(CSOutputStream *stream) : myStream(stream) {}

    CSOutputStream *myStream;
    char myBuffer[BUFFER_SIZE];
    uint32_t myCount = 0;
};
