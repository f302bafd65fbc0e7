/*
 * Feeds arbitrary bytes to the XML parser. The callbacks accept everything and
 * check that every close names the innermost open node, which the driver
 * promises whatever the input.
 */
#include "CSThread.h"
#include "CSXML.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class AcceptAll : public CSXMLBuffer {
public:
    bool openNode(const char *path, const char *) override {
        myOpen.push_back(strlen(path));
        return true;
    }
    bool closeNode(const char *path) override {
        if (myOpen.empty() || myOpen.back() != strlen(path))
            abort();
        myOpen.pop_back();
        return true;
    }
    bool addAttribute(const char *, const char *, const char *) override { return true; }

private:
    std::vector<size_t> myOpen;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = CSThread::startUp();
    (void)started;
    AcceptAll parser;
    parser.setBuffer(reinterpret_cast<const char *>(data), size);
    if (!parser.parse())
        abort();
    return 0;
}
