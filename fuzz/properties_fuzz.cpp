/*
 * Feeds arbitrary bytes to the property reader and both record readers. Every
 * callback accepts what it is given, so only the lexical work is exercised: no
 * input may crash, leak or read out of bounds.
 */
#include "CSException.h"
#include "CSProperties.h"
#include "CSStream.h"
#include "CSString.h"
#include "CSThread.h"

#include <cstddef>
#include <cstdint>

namespace {

class FuzzInput : public CSInputStream {
public:
    FuzzInput(const uint8_t *data, size_t size) : myData(data), mySize(size) {}
    void close() override {}
    int read() override { return myPos < mySize ? myData[myPos++] : -1; }
    uint32_t read(void *buffer, uint32_t length) override {
        uint32_t n = 0;
        for (int c; n < length && (c = read()) != -1; n++)
            static_cast<uint8_t *>(buffer)[n] = (uint8_t)c;
        return n;
    }
    int peek() override { return myPos < mySize ? myData[myPos] : -1; }
    void reset() override { myPos = 0; }
    const char *identify() override { return "fuzz input"; }

private:
    const uint8_t *myData;
    size_t mySize;
    size_t myPos = 0;
};

class AcceptingTabs : public CSTabDelimited {
public:
    void setValue(uint32_t, CSString *value) override { value->release(); }
    void setEOL() override {}
    const char *getValue(uint32_t) override { return ""; }
    bool setRecord(uint32_t) override { return false; }
};

class AcceptingWords : public CSSpaceDelimited {
public:
    void setValue(uint32_t, CSString *value) override { value->release(); }
    void setEOL() override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = CSThread::startUp();
    (void)started;
    try_(f) {
        CSProperties properties;
        properties.load(new FuzzInput(data, size));
        AcceptingTabs tabs;
        tabs.load(new FuzzInput(data, size));
        AcceptingWords words;
        words.load(new FuzzInput(data, size));
    }
    catch_(f) {
        CSException::logException();
    }
    return 0;
}
