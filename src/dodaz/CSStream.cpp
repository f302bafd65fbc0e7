/*
 * Implements the line reader and number printing shared by all streams, the pipe copy, and the
 * concrete streams. File streams keep their own byte position and read or write the file there.
 * Socket streams pass each call straight to the socket. Buffered streams keep a 32768-byte block
 * inside the object and forward to the stream they wrap. Each newStream passes its result through
 * allocated, so a failed allocation releases the wrapped object; destructors release it, while
 * close only closes it.
 */
#include "CSStream.h"

#include "CSException.h"
#include "CSFile.h"
#include "CSMemory.h"
#include "CSSocket.h"
#include "CSString.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// pipe calls this after each read and write, so the current thread's signal is checked between
// blocks. A thread without a context skips the check.
void checkPendingSignal() {
    if (CSThreadContext *context = CSThreadContext::current())
        context->checkSignal();
}

/* A newly allocated stream, or else `wrapped` released and the out-of-memory error. */
template <class Stream> Stream *allocated(Stream *stream, CSObject *wrapped) {
    // On failure, the reference the stream would have owned is released here. The socket streams
    // retain their socket just before calling this, so the release undoes that retain.
    if (!stream) {
        wrapped->release();
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    }
    return stream;
}

} // namespace

/* ---- CSInputStream ---- */

CSStringBuffer *CSInputStream::readLine() {
    bool tooLong;
    return readLine(UINT32_MAX, &tooLong);
}

CSStringBuffer *CSInputStream::readLine(uint32_t maxLength, bool *tooLong) {
    enter_();
    CSStringBuffer *line = new (std::nothrow) CSStringBuffer(LINE_GROWTH);
    if (!line)
        CSException::throwOSError(CS_CONTEXT, ENOMEM);
    // The new buffer is held while reading so that a throwing read releases it. A false result,
    // meaning end of stream or a line that is too long, releases it too, so the caller gets a
    // buffer only for an actual line.
    push_(line);
    if (!readLine(line, maxLength, tooLong)) {
        release_(line);
        return nullptr;
    }
    pop_(line);
    return line;
}

bool CSInputStream::readLine(CSStringBuffer *line, uint32_t maxLength, bool *tooLong) {
    enter_();
    *tooLong = false;
    line->setLength(0);
    // Only a missing first byte reports the end. A last line with no line end is still returned
    // with true.
    int b = read();
    if (b < 0)
        return false;
    while (b >= 0 && b != '\n') {
        // A CR ends the line, and peek looks one byte ahead so that the LF of a CR LF pair is
        // consumed with it.
        if (b == '\r') {
            if (peek() == '\n')
                read();
            break;
        }
        // The check runs only when a further byte arrives, so a line of exactly maxLength bytes
        // passes. With maxLength 3, abc followed by LF is returned, while abcd stops with the d
        // consumed.
        if (line->length() >= maxLength) {
            *tooLong = true;
            return false;
        }
        /* Doubling keeps a long line from costing a copy per LINE_GROWTH bytes. */
        if (line->length() == line->capacity() && line->length() > LINE_GROWTH)
            line->setGrowth(line->length());
        // Past LINE_GROWTH, a full buffer first gets a growth step equal to its length: a full
        // buffer of 256 bytes gets a step of 256, giving room for 512.
        line->append((char)b);
        b = read();
    }
    return true;
}

/* ---- CSOutputStream ---- */

void CSOutputStream::print(uint64_t value) {
    // 30 bytes hold the 20 digits of UINT64_MAX plus the terminator.
    char text[UINT64_TEXT_SIZE];
    snprintf(text, sizeof(text), "%" PRIu64, value);
    print(text);
}

void CSOutputStream::print(int32_t value) {
    char text[INT32_TEXT_SIZE];
    snprintf(text, sizeof(text), "%d", value);
    print(text);
}

void CSOutputStream::print(const CSString *text) {
    write(text->getCString(), text->length());
}

void CSOutputStream::print(const char *text) {
    write(text, (uint32_t)strlen(text));
}

/* ---- CSStream ---- */

void CSStream::pipe(CSOutputStream *output, CSInputStream *input) {
    enter_();
    // The CSRef holders take over both references, so the streams are released however the copy
    // ends. The close calls are reached only when the copy ends without a throw.
    CSRef<CSOutputStream> out(output);
    CSRef<CSInputStream> in(input);
    char *buffer = static_cast<char *>(cs_malloc(PIPE_BUFFER_SIZE));
    push_block_(buffer);
    for (;;) {
        uint32_t count = in->read(buffer, PIPE_BUFFER_SIZE);
        checkPendingSignal();
        if (count == 0)
            break;
        out->write(buffer, count);
        checkPendingSignal();
    }
    in->close();
    out->close();
    release_(buffer);
}

/* ---- CSFileInputStream ---- */

CSFileInputStream::~CSFileInputStream() {
    myFile->release();
}

CSFileInputStream *CSFileInputStream::newStream(CSFile *file) {
    return allocated(new (std::nothrow) CSFileInputStream(file), file);
}

void CSFileInputStream::close() {
    myFile->close();
}

int CSFileInputStream::read() {
    unsigned char b;
    // The position moves only when a byte was actually read, so at the end every call returns -1
    // from the same place.
    if (myFile->read(&b, myPosition, 1, 0) != 1)
        return -1;
    myPosition++;
    return b;
}

uint32_t CSFileInputStream::read(void *buffer, uint32_t length) {
    uint32_t count = myFile->read(buffer, myPosition, length, 0);
    myPosition += count;
    return count;
}

int CSFileInputStream::peek() {
    unsigned char b;
    // Reads the byte at the current position without moving it, so the next read returns the same
    // byte.
    return myFile->read(&b, myPosition, 1, 0) == 1 ? b : -1;
}

void CSFileInputStream::reset() {
    myPosition = 0;
}

const char *CSFileInputStream::identify() {
    return myFile->getPathString();
}

/* ---- CSFileOutputStream ---- */

CSFileOutputStream::~CSFileOutputStream() {
    myFile->release();
}

CSFileOutputStream *CSFileOutputStream::newStream(CSFile *file) {
    return allocated(new (std::nothrow) CSFileOutputStream(file), file);
}

void CSFileOutputStream::close() {
    myFile->close();
}

void CSFileOutputStream::write(int b) {
    char c = (char)b;
    myFile->write(&c, myPosition, 1);
    myPosition++;
}

void CSFileOutputStream::write(const void *data, uint32_t length) {
    myFile->write(data, myPosition, length);
    myPosition += length;
}

const char *CSFileOutputStream::getEOL() {
    return myFile->getEOL();
}

void CSFileOutputStream::flush() {
    myFile->flush();
}

void CSFileOutputStream::reset() {
    myPosition = 0;
}

const char *CSFileOutputStream::identify() {
    return myFile->getPathString();
}

/* ---- CSSocketInputStream ---- */

CSSocketInputStream::~CSSocketInputStream() {
    mySocket->release();
}

CSSocketInputStream *CSSocketInputStream::newStream(CSSocket *socket) {
    socket->retain();
    return allocated(new (std::nothrow) CSSocketInputStream(socket), socket);
}

void CSSocketInputStream::close() {
    mySocket->close();
}

int CSSocketInputStream::read() {
    return mySocket->read();
}

uint32_t CSSocketInputStream::read(void *buffer, uint32_t length) {
    return (uint32_t)mySocket->read(buffer, length);
}

int CSSocketInputStream::peek() {
    // This stream offers no lookahead, so -1 here does not mean the socket has ended.
    return -1;
}

void CSSocketInputStream::reset() {
    CSException::throwException(CS_CONTEXT, CS_ERR_NOT_SUPPORTED,
                                "CSSocketInputStream::reset() not supported");
}

const char *CSSocketInputStream::identify() {
    return mySocket->identify();
}

/* ---- CSSocketOutputStream ---- */

CSSocketOutputStream::~CSSocketOutputStream() {
    mySocket->release();
}

CSSocketOutputStream *CSSocketOutputStream::newStream(CSSocket *socket) {
    socket->retain();
    return allocated(new (std::nothrow) CSSocketOutputStream(socket), socket);
}

void CSSocketOutputStream::close() {
    mySocket->close();
}

void CSSocketOutputStream::write(int b) {
    mySocket->write(b);
}

void CSSocketOutputStream::write(const void *data, uint32_t length) {
    mySocket->write(data, length);
}

void CSSocketOutputStream::flush() {}

void CSSocketOutputStream::reset() {
    CSException::throwException(CS_CONTEXT, CS_ERR_NOT_SUPPORTED,
                                "CSSocketOutputStream::reset() not supported");
}

const char *CSSocketOutputStream::identify() {
    return mySocket->identify();
}

/* ---- CSBufferedInputStream ---- */

CSBufferedInputStream::~CSBufferedInputStream() {
    myStream->release();
}

CSBufferedInputStream *CSBufferedInputStream::newStream(CSInputStream *stream) {
    return allocated(new (std::nothrow) CSBufferedInputStream(stream), stream);
}

void CSBufferedInputStream::close() {
    myStream->close();
}

bool CSBufferedInputStream::fill() {
    // Refills only once every buffered byte is used, so a peek and the read after it see the same
    // byte. A myCount of 0 after the refill means the wrapped stream has ended.
    if (myPosition == myCount) {
        myCount = myStream->read(myBuffer, BUFFER_SIZE);
        myPosition = 0;
    }
    return myPosition < myCount;
}

int CSBufferedInputStream::read() {
    if (!fill())
        return -1;
    return (unsigned char)myBuffer[myPosition++];
}

int CSBufferedInputStream::peek() {
    if (!fill())
        return -1;
    return (unsigned char)myBuffer[myPosition];
}

uint32_t CSBufferedInputStream::read(void *buffer, uint32_t length) {
    // Once the buffer is used up, block reads go straight to the wrapped stream. With 10 bytes
    // left and a length of 100, this call returns those 10 and the next one reads from the source.
    if (myPosition == myCount)
        return myStream->read(buffer, length);
    uint32_t count = myCount - myPosition;
    if (count > length)
        count = length;
    memcpy(buffer, myBuffer + myPosition, count);
    myPosition += count;
    return count;
}

void CSBufferedInputStream::reset() {
    myCount = myPosition = 0;
    myStream->reset();
}

const char *CSBufferedInputStream::identify() {
    return myStream->identify();
}

/* ---- CSBufferedOutputStream ---- */

CSBufferedOutputStream::~CSBufferedOutputStream() {
    myStream->release();
}

CSBufferedOutputStream *CSBufferedOutputStream::newStream(CSOutputStream *stream) {
    return allocated(new (std::nothrow) CSBufferedOutputStream(stream), stream);
}

void CSBufferedOutputStream::close() {
    myCount = 0;
    myStream->close();
}

void CSBufferedOutputStream::write(int b) {
    if (myCount == BUFFER_SIZE)
        flush();
    myBuffer[myCount++] = (char)b;
}

void CSBufferedOutputStream::write(const void *data, uint32_t length) {
    const char *bytes = static_cast<const char *>(data);
    // Tops up the buffer only while it is below BYPASS_SIZE. With an empty buffer and 50000 bytes,
    // 32768 are copied, the full buffer is flushed, and the remaining 17232 go straight through.
    if (myCount < BYPASS_SIZE) {
        uint32_t count = BUFFER_SIZE - myCount;
        if (count > length)
            count = length;
        memcpy(myBuffer + myCount, bytes, count);
        myCount += count;
        bytes += count;
        length -= count;
    }
    if (length == 0)
        return;
    // A buffer holding 20000 bytes and a write of 100 skip the copy above: the 20000 are flushed
    // and the 100 stay buffered.
    flush();
    if (length > BYPASS_SIZE) {
        myStream->write(bytes, length);
        return;
    }
    memcpy(myBuffer, bytes, length);
    myCount = length;
}

void CSBufferedOutputStream::flush() {
    if (myCount == 0)
        return;
    uint32_t count = myCount;
    // myCount is zeroed before the write, so a throwing write leaves the buffer empty and a later
    // flush does not send those bytes again.
    myCount = 0;
    myStream->write(myBuffer, count);
}

void CSBufferedOutputStream::reset() {
    myCount = 0;
    myStream->reset();
}

const char *CSBufferedOutputStream::identify() {
    return myStream->identify();
}
