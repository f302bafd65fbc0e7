/*
 * Table-driven checks of two static helpers of MSConnectionHandler: statusForException maps an
 * error code to an HTTP status and also sets an HTML flag and a flags word, and leadingDecimal
 * reads the decimal digits at the start of a string.
 */
#include "ConnectionHandler_merq.h"
#include "TestContext.h"
#include "merq_errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

// Codes missing from the mapping, including 0 and INT32_MIN, are listed to pin down their defaults
// too.
TEST(StatusForException, EveryErrorCodeHasItsStatus) {
    const struct {
        int32_t code;
        int32_t status;
        bool html;
        uint32_t flags;
    } cases[] = {
        {ENOENT, 404, true, 0},
        {ENOTDIR, 404, true, 0},
        {0, 200, false, 0},
        {-1, 500, false, 0},
        {MERQ_ERR_MD5_FAILED, 417, false, 0},
        {MERQ_ERR_BAD_BODY, 417, false, 0},
        {-4, 500, false, 0},
        {-5, 500, false, 0},
        {EACCES, 500, false, 0},
        {ENOSPC, 500, false, 0},
        {MERQ_ERR_MD5_TIMEOUT, 100, false, 0},
        {CS_ERR_UNKNOWN_METHOD, 405, false, 0},
        {CS_ERR_BAD_HTTP_HEADER, 400, false, 0},
        {CS_ERR_POST_INCOMPLETE, 400, false, 0},
        {CS_ERR_RECEIVE_TIMEOUT, 500, false, 0},
        {CS_ERR_GENERIC, 500, false, 0},
        {-25202, 200, false, 0},
        {-25201, 200, false, 0},
        {-25200, 500, false, 0},
        {-25203, 500, false, 0},
        {-25100, 500, false, 0},
        {-25101, 200, false, 0},
        {-25106, 200, false, 0},
        {-25107, 500, false, 0},
        {MERQ_ERR_RECOVERY_REQUIRED, 503, false, 0x200},
        {MERQ_ERR_REPOSITORY_FULL, 503, false, 0x10},
        {MERQ_ERR_FILE_NOT_FOUND, 404, true, 0},
        {MERQ_ERR_BAD_REQUEST, 400, false, 0},
        {MERQ_ERR_SPACE_DISABLED, 503, false, 0},
        {MERQ_ERR_ILLEGAL_PATH, 403, false, 0},
        {MERQ_ERR_NO_SPACE, 403, false, 0},
        {MERQ_ERR_NO_SUCH_SPACE, 404, false, 4},
        {-25017, 500, false, 0},
        {INT32_MIN, 500, false, 0},
    };
    for (const auto &c : cases) {
        // The flag starts opposite to the expected value and the flags word at 12345, so both
        // outputs must be written on every call.
        bool html = !c.html;
        uint32_t flags = 12345;
        EXPECT_EQ(MSConnectionHandler::statusForException(c.code, &html, &flags), c.status) << c.code;
        EXPECT_EQ(html, c.html) << c.code;
        EXPECT_EQ(flags, c.flags) << c.code;
    }
}

TEST(LeadingDecimal, ReadsTheDigitsAtTheStart) {
    const struct {
        const char *text;
        uint64_t value;
    } cases[] = {
        {"0", 0},
        {"100", 100},
        {"100abc", 100},
        {"abc", 0},
        {"", 0},
        {"-5", 0},
        {" 5", 0},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX},
    };
    // Empty text, text without a leading digit, and a sign or space all give 0; values past 2^64 -
    // 1 saturate at UINT64_MAX.
    for (const auto &c : cases)
        EXPECT_EQ(MSConnectionHandler::leadingDecimal(c.text, 7), c.value) << c.text;
    // The fallback 7 is returned only for null.
    EXPECT_EQ(MSConnectionHandler::leadingDecimal(nullptr, 7), 7u);
}

} // namespace
