#include "MCText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MCText, DecimalNumbersAreDigitsOnlyWithinTheirBound) {
    const struct {
        const char *text;
        uint64_t max;
        bool ok;
        uint64_t value;
    } cases[] = {
        {"0", 10, true, 0},
        {"0042", 100, true, 42},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"1e3", 10000, false, 0},
        {"9", 5, false, 0},
        {"5", 5, true, 5},
    };
    for (const auto &c : cases) {
        uint64_t value = 99;
        EXPECT_EQ(mc_parse_decimal(c.text, c.max, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    uint64_t value;
    EXPECT_FALSE(mc_parse_decimal(nullptr, 10, &value));
}

TEST(MCText, ByteCountsKeepThreeSignificantDigits) {
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 B"},           {999, "999 B"},          {1000, "1.00 KB"},
        {1536000, "1.54 MB"}, {12345678, "12.3 MB"},   {123456789, "123 MB"},
        {999950, "1.00 MB"},  {1073741824, "1.07 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (const auto &c : cases) {
        char text[MC_BYTES_TEXT_SIZE];
        mc_format_bytes(text, sizeof(text), c.bytes);
        EXPECT_STREQ(text, c.text) << c.bytes;
    }
}

} // namespace
