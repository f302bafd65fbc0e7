/*
 * The worked examples of doc/protocol.md, read from the document itself and
 * recomputed with the client library, so the document cannot drift from the
 * reference implementation.
 */
#include "CSString.h"
#include "MCLogRecord.h"
#include "MCSession.h"
#include "TestContext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char DOCUMENT[] = MERQ_SOURCE_DIR "/doc/protocol.md";

/* The example lines of the document: an indented label, two or more blanks, the value. */
std::map<std::string, std::string> exampleValues() {
    std::ifstream in(DOCUMENT);
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("    ", 0) != 0)
            continue;
        std::string text = line.substr(4);
        size_t gap = text.find("  ");
        if (gap == std::string::npos || text[0] == ' ')
            continue;
        size_t value = text.find_first_not_of(' ', gap);
        if (value != std::string::npos)
            values[text.substr(0, gap)] = text.substr(value);
    }
    return values;
}

std::vector<uint8_t> bytes(const std::string &hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    cs_hex_to_bin(out.data(), out.size(), hex.data(), hex.size());
    return out;
}

std::string hexText(const uint8_t *data, size_t size) {
    std::string out(2 * size + 1, '\0');
    cs_bin_to_hex(&out[0], data, size);
    out.pop_back();
    return out;
}

class ProtocolExample : public ::testing::Test {
protected:
    void SetUp() override {
        values = exampleValues();
        ASSERT_FALSE(values.empty()) << "no examples found in " << DOCUMENT;
    }
    const std::string &value(const char *label) {
        static const std::string none;
        auto found = values.find(label);
        EXPECT_NE(found, values.end()) << "example line '" << label << "' missing in " << DOCUMENT;
        return found == values.end() ? none : found->second;
    }
    std::map<std::string, std::string> values;
};

TEST_F(ProtocolExample, KeyCodeAnswerMatchesTheDocument) {
    std::vector<uint8_t> code = bytes(value("code (P1NextCode)"));
    std::vector<uint8_t> key = bytes(value("space key"));
    ASSERT_EQ(code.size(), MCSession::CODE_SIZE);
    ASSERT_EQ(key.size(), MCSession::CODE_SIZE);

    uint8_t mixed[MCSession::CODE_SIZE];
    for (uint32_t i = 0; i < MCSession::CODE_SIZE; i++)
        mixed[i] = code[i] ^ key[i];
    EXPECT_EQ(hexText(mixed, sizeof(mixed)), value("code XOR key"));
    /* The example is only worth its place if it shows the zero-byte rule at work. */
    EXPECT_NE(memchr(mixed, 0, sizeof(mixed)), nullptr);
    for (uint8_t &b : mixed)
        b = b ? b : 1;
    EXPECT_EQ(hexText(mixed, sizeof(mixed)), value("zero bytes made 1"));

    char answer[MD5_TEXT_SIZE];
    MCSession::answer(code.data(), key.data(), answer);
    EXPECT_EQ(std::string(answer), value("answer (P1KeyCode)"));
}

TEST_F(ProtocolExample, LogRecordMatchesTheDocument) {
    const std::string &payload = value("payload");
    std::vector<uint8_t> record(MCLogRecord::recordSize((uint32_t)payload.size()));
    MCLogRecord::build(reinterpret_cast<const uint8_t *>(payload.data()), (uint32_t)payload.size(),
                       record.data());
    EXPECT_EQ(hexText(record.data(), record.size()), value("record"));
    std::string content(record.begin() + MCLogRecord::HEADER_SIZE, record.end());
    EXPECT_EQ(content, value("content"));
    char checksum[8];
    snprintf(checksum, sizeof(checksum), "%04X",
             MCLogRecord::checksum(record.data() + MCLogRecord::HEADER_SIZE, content.size()));
    EXPECT_EQ(checksum, value("checksum"));
}

} // namespace
