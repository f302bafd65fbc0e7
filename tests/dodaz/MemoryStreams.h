/*
 * In-memory streams for the tests of the stream classes and the HTTP framing.
 * MemoryInputStream serves its bytes in pieces of at most `chunk` bytes per
 * block read (as a socket does) and counts what it handed out, so a test can
 * see how far a reader went. MemoryOutputStream keeps the bytes and the size
 * of every block write. failureOf() runs code in a try frame and returns the
 * code and message it threw (code 0: nothing thrown).
 */
#pragma once

#include "CSException.h"
#include "CSStream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

struct Failure {
    int32_t code = 0;
    std::string message;
};

template <class F> Failure failureOf(F &&work) {
    Failure failure;
    try_(a) {
        work();
    }
    catch_(a) {
        failure = {CSException::current().getErrorCode(), CSException::current().getMessage()};
    }
    return failure;
}

class MemoryInputStream : public CSInputStream {
public:
    explicit MemoryInputStream(std::string data, uint32_t chunk = UINT32_MAX)
        : myData(std::move(data)), myChunk(chunk) {}

    void close() override { myClosed = true; }
    int read() override { return myPosition < myData.size() ? (unsigned char)myData[myPosition++] : -1; }
    uint32_t read(void *buffer, uint32_t length) override {
        myBlockReads++;
        if (myPosition >= myFailAfter)
            CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC, "memory stream failure");
        size_t count =
            std::min<size_t>({length, myChunk, myData.size() - myPosition, myFailAfter - myPosition});
        memcpy(buffer, myData.data() + myPosition, count);
        myPosition += count;
        return (uint32_t)count;
    }
    int peek() override { return myPosition < myData.size() ? (unsigned char)myData[myPosition] : -1; }
    void reset() override { myPosition = 0; }
    const char *identify() override { return "memory"; }

    /* Bytes handed out so far. */
    size_t consumed() const { return myPosition; }
    /* Block reads after this many bytes throw. */
    void failAfter(size_t bytes) { myFailAfter = bytes; }

    bool myClosed = false;
    int myBlockReads = 0;

private:
    std::string myData;
    size_t myChunk;
    size_t myPosition = 0;
    size_t myFailAfter = SIZE_MAX;
};

class MemoryOutputStream : public CSOutputStream {
public:
    void close() override { myClosed = true; }
    void write(int b) override {
        myData += (char)b;
        myWrites.push_back(1);
    }
    void write(const void *data, uint32_t length) override {
        myData.append(static_cast<const char *>(data), length);
        myWrites.push_back(length);
    }
    void flush() override { myFlushes++; }
    void reset() override { myData.clear(); }
    const char *identify() override { return "memory"; }

    std::string myData;
    std::vector<uint32_t> myWrites;
    bool myClosed = false;
    int myFlushes = 0;
};
