#include "MCLogRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ChecksumCase {
    const char *name;
    std::string data;
    uint16_t expected;
};

std::string allBytes() {
    std::string text;
    for (int b = 0; b < 256; b++)
        text += (char)b;
    return text;
}

/* Values computed independently from the rule as the protocol states it. */
TEST(MCLogRecord, ChecksumFollowsTheArithmeticShift) {
    const ChecksumCase cases[] = {
        {"empty", "", 0x0000},
        {"short, no fold", "hello", 0xC341},
        /* Here the fold sees bit 31 set: a logical shift would give 0x087F. */
        {"fold with bit 31", "The quick brown fox jumps over the lazy dog", 0xF46F},
        /* Bytes above 127 count as 128..255, not as negative values (a logical shift gives 0x175C). */
        {"every byte value", allBytes(), 0xE70C},
        {"all ones", std::string(40, '\xFF'), 0xFFFF},
    };
    for (const ChecksumCase &c : cases)
        EXPECT_EQ(MCLogRecord::checksum(reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size()),
                  c.expected)
            << c.name;
}

TEST(MCLogRecord, RecordCarriesHeaderPayloadAndDigestText) {
    const std::string payload(300, 'x');
    std::vector<uint8_t> record(MCLogRecord::recordSize((uint32_t)payload.size()));
    ASSERT_EQ(record.size(), 10u + 300u + 32u);
    MCLogRecord::build(reinterpret_cast<const uint8_t *>(payload.data()), (uint32_t)payload.size(),
                       record.data());

    EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + 4),
              std::vector<uint8_t>({0xFA, 0x01, 0xAB, 0x02}));
    uint32_t length = record[6] | record[7] << 8 | record[8] << 16 | (uint32_t)record[9] << 24;
    EXPECT_EQ(length, 300u);
    EXPECT_EQ(std::string(record.begin() + 10, record.begin() + 310), payload);
    uint16_t stored = (uint16_t)(record[4] | record[5] << 8);
    EXPECT_EQ(stored, MCLogRecord::checksum(record.data() + 10, 300 + 32));
    std::string trailer(record.begin() + 310, record.end());
    EXPECT_EQ(trailer.find_first_not_of("0123456789ABCDEF"), std::string::npos) << trailer;
}

TEST(MCLogRecord, EmptyPayloadStillHasItsTrailer) {
    std::vector<uint8_t> record(MCLogRecord::recordSize(0));
    MCLogRecord::build(nullptr, 0, record.data());
    EXPECT_EQ(record.size(), 42u);
    /* The MD5 text of nothing. */
    EXPECT_EQ(std::string(record.begin() + 10, record.end()), "D41D8CD98F00B204E9800998ECF8427E");
}

} // namespace
