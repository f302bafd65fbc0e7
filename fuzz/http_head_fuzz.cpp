/*
 * Feeds arbitrary bytes to the HTTP request reader as a connection would: a
 * buffered stream over the bytes, then heads and bodies one after another
 * until the input ends or the reader refuses it. Every refusal must be a
 * thrown error; nothing may crash, leak or read out of bounds.
 */
#include "CSHTTPStream.h"
#include "CSThread.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

/* Requests read from one input at most (pipelined heads and bodies). */
constexpr int MAX_REQUESTS = 16;
/* Bytes handed out per block read, so that reads come in pieces as from a socket. */
constexpr uint32_t PIECE_SIZE = 1000;

class FuzzInputStream : public CSInputStream {
public:
    FuzzInputStream(const uint8_t *data, size_t size) : myData(data), mySize(size) {}

    void close() override {}
    int read() override { return myPosition < mySize ? myData[myPosition++] : -1; }
    uint32_t read(void *buffer, uint32_t length) override {
        size_t count = std::min<size_t>({length, PIECE_SIZE, mySize - myPosition});
        if (count)
            memcpy(buffer, myData + myPosition, count);
        myPosition += count;
        return (uint32_t)count;
    }
    int peek() override { return myPosition < mySize ? myData[myPosition] : -1; }
    void reset() override { myPosition = 0; }
    const char *identify() override { return "fuzz"; }

private:
    const uint8_t *myData;
    size_t mySize;
    size_t myPosition = 0;
};

void readRequests(CSHTTPInputStream *http) {
    for (int i = 0; i < MAX_REQUESTS; i++) {
        http->readHead(false);
        if (!http->getMethod() && !http->getHTTPVersion())
            return;
        uint64_t length;
        http->getContentLength(&length);
        http->hasTransferEncoding();
        http->readBody();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = CSThread::startUp();
    (void)started;
    try_(a) {
        CSRef<CSHTTPInputStream> http(
            CSHTTPInputStream::newStream(CSBufferedInputStream::newStream(new FuzzInputStream(data, size))));
        readRequests(http.get());
    }
    catch_(a) {
        /* A refused input is an expected outcome. */
    }
    return 0;
}
