/*
 * Exercises the reference-counted CSString, the CSStringBuffer builder and the free cs_* text
 * helpers (integer and size parsing, hex conversion, bounded copies). Strings are built with
 * newString, held in CSRef so they are released at scope end, and read back through text(), which
 * copies length() bytes so embedded or padding zero bytes take part in comparisons. Parameterised
 * suites feed small tables of cases through compare, locate, left/right and cs_byte_size; the
 * plain tests pin down edge cases such as positions past the end, growth sizes of the buffer and
 * retain counts after calls that may hand back the same object.
 */
#include "TestContext.h"

#include "CSString.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using ::testing::MatchesRegex;

namespace {

// Every caller hands the result straight to a CSRef; the retain-count checks below expect 1
// afterwards, so the CSRef takes over the one reference newString returns.
CSString *make(const char *text) {
    return CSString::newString(text);
}

// Built from pointer and length rather than the C string, so a clone padded with zeros or a string
// made from "a\0b" compares in full instead of stopping at the first zero byte.
std::string text(const CSRef<CSString> &s) {
    return std::string(s->getCString(), s->length());
}

// Compare results are only fixed in sign, so they are folded to -1, 0 or 1 before comparing; for
// example 5 gives (1)-(0) = 1 and -3 gives (0)-(1) = -1.
int sign(int32_t v) {
    return (v > 0) - (v < 0);
}

} // namespace

struct CompareCase {
    const char *a;
    const char *b;
    // Number of characters compared; UINT32_MAX means the whole of both strings.
    uint32_t count;
    int sign;
};

class StringCompare : public ::testing::TestWithParam<CompareCase> {};

// A shorter string that matches the start of a longer one sorts first ("ab" before "abc"), and
// letter case is ignored ("abc" equals "ABC", "Content-Type" equals "content-type").
TEST_P(StringCompare, IgnoresCaseAndHonoursTheCount) {
    const CompareCase &t = GetParam();
    CSRef<CSString> a(make(t.a));
    EXPECT_EQ(sign(a->compare(t.b, t.count)), t.sign) << t.a << " vs " << t.b;
    // The CSString overloads and compareKey take no count, so they are checked only on
    // whole-string cases, where all three must give the same sign.
    if (t.count == UINT32_MAX) {
        CSRef<CSString> b(make(t.b));
        EXPECT_EQ(sign(a->compare(b.get())), t.sign);
        EXPECT_EQ(sign(a->compareKey(b.get())), t.sign);
    }
}

// The two "abX"/"abY" rows show the count: with 2 the compare stops before the differing third
// letter and gives 0; with 3 it reaches X < Y and gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringCompare,
    ::testing::Values(CompareCase{"abc", "ABC", UINT32_MAX, 0}, CompareCase{"ab", "abc", UINT32_MAX, -1},
                      CompareCase{"abc", "ab", UINT32_MAX, 1}, CompareCase{"abX", "abY", 2, 0},
                      CompareCase{"abX", "abY", 3, -1}, CompareCase{"b", "A", UINT32_MAX, 1},
                      CompareCase{"", "", UINT32_MAX, 0}, CompareCase{"", "a", UINT32_MAX, -1},
                      CompareCase{"Content-Type", "content-type", UINT32_MAX, 0}));

// Unlike compare, these match byte for byte with case kept; bytes above 0x7f match themselves.
TEST(String, EqualsAndPrefixesAreCaseSensitive) {
    CSRef<CSString> s(make("Hello"));
    EXPECT_TRUE(s->equals("Hello"));
    EXPECT_FALSE(s->equals("hello"));
    EXPECT_FALSE(s->equals("Hell"));
    EXPECT_FALSE(s->equals("Hello!"));
    CSRef<CSString> high(make("\x80\xff"));
    EXPECT_TRUE(high->equals("\x80\xff"));

    EXPECT_TRUE(s->startsWith("He"));
    EXPECT_FALSE(s->startsWith("he"));
    EXPECT_TRUE(s->startsWith(1, "ell"));
    // An empty prefix matches even from a start far past the end, while a non-empty one there
    // fails.
    EXPECT_TRUE(s->startsWith(99, ""));
    EXPECT_FALSE(s->startsWith(99, "o"));
    EXPECT_TRUE(s->endsWith("llo"));
    EXPECT_TRUE(s->endsWith(""));
    EXPECT_FALSE(s->endsWith("LLO"));
    EXPECT_FALSE(s->endsWith("Hello!"));
}

// Reads past the end give 0, writes past the end are dropped, and nextPos stops at the length: for
// "ab", nextPos(0) is 1 and nextPos(9) is 2.
TEST(String, PositionsOutOfRangeNeverFail) {
    CSRef<CSString> s(make("ab"));
    EXPECT_EQ(s->getAt(1), (uint32_t)'b');
    EXPECT_EQ(s->getAt(2), 0u);
    EXPECT_EQ(s->upperAt(0), (uint32_t)'A');
    EXPECT_EQ(s->upperAt(7), 0u);
    s->setAt(5, 'x');
    s->setAt(0, 'z');
    EXPECT_EQ(text(s), "zb");
    EXPECT_EQ(s->nextPos(0), 1u);
    EXPECT_EQ(s->nextPos(9), 2u);
    CSRef<CSString> high(make("\xfe"));
    // 0xfe comes back as 0xfe, not as a sign-extended negative value.
    EXPECT_EQ(high->getAt(0), 0xfeu);
}

struct LocateCase {
    const char *whole;
    uint32_t start;
    const char *what;
    // A miss yields the string's length, unless the start already lies past the end, in which case
    // the start itself comes back (9 for "a/b/c").
    uint32_t expected;
};

class StringLocate : public ::testing::TestWithParam<LocateCase> {};

// For one-character needles the char overload must agree with the string overload.
TEST_P(StringLocate, FromAPosition) {
    const LocateCase &t = GetParam();
    CSRef<CSString> s(make(t.whole));
    EXPECT_EQ(s->locate(t.start, t.what), t.expected);
    if (strlen(t.what) == 1) {
        EXPECT_EQ(s->locate(t.start, t.what[0]), t.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StringLocate,
                         ::testing::Values(LocateCase{"a/b/c", 0, "/", 1}, LocateCase{"a/b/c", 2, "/", 3},
                                           LocateCase{"a/b/c", 4, "/", 5}, LocateCase{"a/b/c", 9, "/", 9},
                                           LocateCase{"abcabc", 1, "abc", 3},
                                           LocateCase{"abcabc", 4, "abc", 6},
                                           LocateCase{"abcabc", 0, "ABC", 6}, LocateCase{"abc", 1, "", 1}));

struct CountCase {
    const char *what;
    // Which occurrence to find: positive counts from the front (1 is the first), negative from the
    // back (-1 is the last).
    int32_t count;
    // A miss forwards reports the length, a miss backwards reports -1, hence a signed 64-bit type.
    int64_t position;
    const char *left;
    const char *right;
};

class StringLocateCount : public ::testing::TestWithParam<CountCase> {};

// left takes everything before the found position; right takes everything after the whole match,
// so for "b/c" at 2 the right side is empty. A forward miss (position 5) leaves all in left, a
// backward miss (-1) leaves all in right.
TEST_P(StringLocateCount, LeftAndRightFollowTheOccurrence) {
    const CountCase &t = GetParam();
    CSRef<CSString> s(make("a/b/c"));
    EXPECT_EQ(s->locate(t.what, t.count), t.position);
    CSRef<CSString> left(s->left(t.what, t.count));
    CSRef<CSString> right(s->right(t.what, t.count));
    EXPECT_EQ(text(left), t.left);
    EXPECT_EQ(text(right), t.right);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringLocateCount,
    ::testing::Values(CountCase{"/", 1, 1, "a", "b/c"}, CountCase{"/", 2, 3, "a/b", "c"},
                      CountCase{"/", 3, 5, "a/b/c", ""}, CountCase{"/", -1, 3, "a/b", "c"},
                      CountCase{"/", -2, 1, "a", "b/c"}, CountCase{"/", -3, -1, "", "a/b/c"},
                      CountCase{"x", 1, 5, "a/b/c", ""}, CountCase{"x", -1, -1, "", "a/b/c"},
                      CountCase{"b/c", -1, 2, "a/", ""}, CountCase{"a/b/c/", -1, -1, "", "a/b/c"}));

// On a backward miss right hands back the same object with one more retain instead of a copy, so
// two CSRefs now share it and the count is 2.
TEST(String, RightWithoutAnOccurrenceBackwardsIsTheStringItself) {
    CSRef<CSString> s(make("name"));
    CSRef<CSString> same(s->right(".", -1));
    EXPECT_EQ(same.get(), s.get());
    EXPECT_EQ(s->getRetainCount(), 2u);
}

// clone(start, length) always yields exactly length bytes plus a terminating zero: "hello" from 2
// for 10 gives "llo" and seven zero bytes, and a start past the end gives only zeros.
TEST(String, CloneBeyondTheEndPadsWithZeroBytes) {
    CSRef<CSString> s(make("hello"));
    CSRef<CSString> c(s->clone(2, 10));
    ASSERT_EQ(c->length(), 10u);
    EXPECT_EQ(text(c), std::string("llo") + std::string(7, '\0'));
    EXPECT_EQ(c->getCString()[10], '\0');

    CSRef<CSString> whole(s->clone());
    EXPECT_NE(whole.get(), s.get());
    EXPECT_EQ(text(whole), "hello");
    CSRef<CSString> left(s->left(3u));
    EXPECT_EQ(text(left), "hel");
    CSRef<CSString> past(s->clone(9, 2));
    EXPECT_EQ(text(past), std::string(2, '\0'));
    CSRef<CSString> tail(s->substr(1));
    EXPECT_EQ(text(tail), "ello");
    // substr, unlike clone, does not pad: a start past the end gives an empty string.
    CSRef<CSString> none(s->substr(9));
    EXPECT_EQ(none->length(), 0u);
    CSRef<CSString> middle(s->substr(1, 2));
    EXPECT_EQ(text(middle), "el");
}

// concat returns a new string and leaves both inputs' retain counts at 1; toUpper changes only
// ASCII letters, so 0xe9 passes through.
TEST(String, ConcatUpperSkipAndSetLength) {
    CSRef<CSString> a(make("ab"));
    CSRef<CSString> b(make("cd"));
    CSRef<CSString> ab(a->concat("xy"));
    CSRef<CSString> abcd(a->concat(b.get()));
    EXPECT_EQ(text(ab), "abxy");
    EXPECT_EQ(text(abcd), "abcd");
    EXPECT_EQ(a->getRetainCount(), 1u);
    EXPECT_EQ(b->getRetainCount(), 1u);

    CSRef<CSString> mixed(make("aB1-z\xe9"));
    CSRef<CSString> upper(mixed->toUpper());
    EXPECT_EQ(text(upper), "AB1-Z\xe9");

    CSRef<CSString> spaced(make("  x "));
    // skip returns the first position at or after the start whose byte differs from the given one:
    // 2 for the "x" in "  x ", 4 (the length) after the trailing space, and a start past the end
    // unchanged (9).
    EXPECT_EQ(spaced->skip(0, ' '), 2u);
    EXPECT_EQ(spaced->skip(2, ' '), 2u);
    EXPECT_EQ(spaced->skip(3, ' '), 4u);
    EXPECT_EQ(spaced->skip(9, ' '), 9u);

    spaced->setLength(1);
    EXPECT_EQ(spaced->length(), 1u);
    EXPECT_STREQ(spaced->getCString(), " ");
}

TEST(String, LengthChangesKeepTheTextAcrossTheRoomOfItsBlock) {
    /* Shrinking stays in the string's own block; growing past it moves the text out, and on. */
    CSRef<CSString> s(make("abcdef"));
    s->setLength(3);
    EXPECT_STREQ(s->getCString(), "abc");
    s->setLength(5);
    EXPECT_EQ(s->length(), 5u);
    EXPECT_EQ(std::string(s->getCString(), 3), "abc");
    s->setLength(200);
    EXPECT_EQ(std::string(s->getCString(), 3), "abc");
    // After growing, the text is still zero-terminated at the new length.
    EXPECT_EQ(s->getCString()[200], 0);
    // Fills the grown text with known bytes so the following growth to 5000 can be shown to carry
    // all 200 of them along.
    memset(const_cast<char *>(s->getCString()), 'z', 200);
    s->setLength(5000);
    EXPECT_EQ(std::string(s->getCString(), 200), std::string(200, 'z'));
    s->setLength(2);
    EXPECT_STREQ(s->getCString(), "zz");

    /* A string made from a buffer owns the buffer's block from the start. */
    CSStringBuffer buffer;
    buffer.append("taken");
    // The string takes over the buffer's storage instead of copying it, and that storage must also
    // grow and shrink.
    CSRef<CSString> taken(CSString::newString(&buffer));
    taken->setLength(100);
    EXPECT_EQ(std::string(taken->getCString(), 5), "taken");
    taken->setLength(1);
    EXPECT_STREQ(taken->getCString(), "t");
}

TEST(String, BufferSwapExchangesTheTexts) {
    // The constructor arguments are growth steps (7 and 64); after the swap the first buffer holds
    // 11 characters though its own step is 7, so the storage travels with the text.
    CSStringBuffer first(7), second(64);
    first.append("one");
    second.append("second text");
    first.swap(&second);
    EXPECT_EQ(std::string(first.getBuffer(true)), "second text");
    EXPECT_EQ(std::string(second.getBuffer(true)), "one");
    /* Each goes on from the text it received. */
    second.append("++");
    first.append("!");
    EXPECT_EQ(std::string(second.getBuffer(true)), "one++");
    EXPECT_EQ(std::string(first.getBuffer(true)), "second text!");
}

TEST(String, NewStringFromBytesAndFromABuffer) {
    // With an explicit length the embedded zero byte is kept and counts toward the length.
    CSRef<CSString> bytes(CSString::newString("a\0b", 3));
    EXPECT_EQ(text(bytes), std::string("a\0b", 3));

    CSStringBuffer buffer;
    buffer.append("taken over");
    CSRef<CSString> s(CSString::newString(&buffer));
    EXPECT_EQ(text(s), "taken over");
    // Taking the buffer's storage leaves it empty, with zero capacity and a null data pointer, yet
    // it can still be appended to afterwards.
    EXPECT_EQ(buffer.length(), 0u);
    EXPECT_EQ(buffer.capacity(), 0u);
    EXPECT_EQ(buffer.data(), nullptr);
    buffer.append("reused");
    EXPECT_STREQ(buffer.getBuffer(true), "reused");

    CSStringBuffer empty;
    // An empty buffer, which never allocated, still yields a valid empty C string.
    CSRef<CSString> none(CSString::newString(&empty));
    EXPECT_STREQ(none->getCString(), "");
}

// hashKey folds case so header-like names that differ only in case land in the same slot; getKey
// returns the string itself.
TEST(String, HashIgnoresLetterCase) {
    CSRef<CSString> a(make("Content-Length"));
    CSRef<CSString> b(make("CONTENT-LENGTH"));
    CSRef<CSString> c(make("content-length"));
    EXPECT_EQ(a->hashKey(), b->hashKey());
    EXPECT_EQ(a->hashKey(), c->hashKey());
    CSRef<CSString> d(make("Content-Lengths"));
    EXPECT_NE(a->hashKey(), d->hashKey());
    CSRef<CSString> ab(make("ab"));
    // For two characters the hash is the first uppercased character shifted left by 4 plus the
    // second: 65 * 16 + 66 = 1106.
    EXPECT_EQ(ab->hashKey(), ('A' << 4) + (uint32_t)'B');
    EXPECT_EQ(a->getKey(), a.get());
}

// The default step is 20: "abc" grows capacity to 20; adding 25 more characters grows by 25
// (larger than 20) to 45; one character past 45 grows by the step to 65. A step of 120 makes one
// appended character take 120.
TEST(StringBuffer, GrowsByTheLargerOfTheTextAndTheStep) {
    CSStringBuffer buffer;
    buffer.append("abc");
    EXPECT_EQ(buffer.capacity(), 20u);
    buffer.append(std::string(25, 'x').c_str());
    EXPECT_EQ(buffer.length(), 28u);
    EXPECT_EQ(buffer.capacity(), 45u);
    while (buffer.length() < buffer.capacity())
        buffer.append('y');
    buffer.append('z');
    EXPECT_EQ(buffer.capacity(), 65u);

    CSStringBuffer wide(120);
    wide.append('a');
    EXPECT_EQ(wide.capacity(), 120u);
}

TEST(StringBuffer, SetLengthTerminationAndFormatting) {
    CSStringBuffer buffer;
    buffer.append("abcdef");
    // Shrinking keeps the capacity at 20.
    buffer.setLength(3);
    EXPECT_EQ(buffer.capacity(), 20u);
    EXPECT_STREQ(buffer.getBuffer(true), "abc");
    // Setting a length past the capacity grows it to 51 for a length of 50, not by the step.
    buffer.setLength(50);
    EXPECT_EQ(buffer.capacity(), 51u);
    EXPECT_EQ(buffer.length(), 50u);

    CSStringBuffer full(4);
    full.append("abcd");
    // Filling the buffer exactly, then asking for a terminated buffer, leaves capacity at 4 and
    // length at 4.
    EXPECT_EQ(full.capacity(), 4u);
    EXPECT_STREQ(full.getBuffer(true), "abcd");
    EXPECT_EQ(full.length(), 4u);

    CSStringBuffer formatted;
    formatted.appendf("%d-%s", 42, "x");
    std::string big(600, 'q');
    // A 600-character argument checks that formatted output larger than the room left in the
    // buffer still arrives whole after the earlier text.
    formatted.appendf("[%s]", big.c_str());
    EXPECT_EQ(std::string(formatted.getBuffer(true)), "42-x[" + big + "]");
}

// Like atoi it skips leading spaces, takes one sign and stops at the first non-digit, giving 0
// when no digit comes; values beyond the 32-bit range are clamped to INT32_MAX or INT32_MIN
// however many digits follow.
TEST(StrToInt32, ReadsLikeAtoiAndClampsInsteadOfOverflowing) {
    const struct {
        const char *text;
        int32_t value;
    } cases[] = {{"42", 42},
                 {"  -17x", -17},
                 {"+8", 8},
                 {"", 0},
                 {"abc", 0},
                 {"2147483647", INT32_MAX},
                 {"2147483648", INT32_MAX},
                 {"99999999999999999999999", INT32_MAX},
                 {"-2147483648", INT32_MIN},
                 {"-2147483649", INT32_MIN},
                 {"-99999999999999999999999", INT32_MIN}};
    for (const auto &c : cases)
        EXPECT_EQ(cs_str_to_int32(c.text), c.value) << '"' << c.text << '"';
}

// Only a plain run of decimal digits is accepted, with leading zeros allowed; any sign, space,
// newline, hex prefix or a value above UINT64_MAX makes it fail.
TEST(ParseUInt64, TakesOnlyAWholeNumberWithin64Bits) {
    const struct {
        const char *text;
        bool valid;
        uint64_t value;
    } cases[] = {{"0", true, 0},
                 {"007", true, 7},
                 {"18446744073709551615", true, UINT64_MAX},
                 {"18446744073709551616", false, 0},
                 {"99999999999999999999", false, 0},
                 {"", false, 0},
                 {"+5", false, 0},
                 {"-5", false, 0},
                 {" 5", false, 0},
                 {"5 ", false, 0},
                 {"5\n", false, 0},
                 {"0x10", false, 0}};
    for (const auto &c : cases) {
        // A sentinel that must survive every failed parse, showing the output is written only on
        // success.
        uint64_t value = 12345;
        EXPECT_EQ(cs_parse_uint64(c.text, &value), c.valid) << '"' << c.text << '"';
        EXPECT_EQ(value, c.valid ? c.value : 12345u) << '"' << c.text << '"';
    }
}

struct ByteSizeCase {
    const char *text;
    uint64_t value;
    bool invalid;
};

class ByteSize : public ::testing::TestWithParam<ByteSizeCase> {};

// The flag starts out as the opposite of the expected value, so the check proves the function
// writes it in both directions.
TEST_P(ByteSize, ParsesNumberAndUnit) {
    const ByteSizeCase &t = GetParam();
    bool invalid = !t.invalid;
    EXPECT_EQ(cs_byte_size(t.text, &invalid), t.value) << '"' << t.text << '"';
    EXPECT_EQ(invalid, t.invalid) << '"' << t.text << '"';
}

// Units K, M, G, T and P are powers of 1024 in either case, with an optional B after them and
// spaces allowed around the parts; a fractional part is dropped ("1.5K" is 1024, ".5K" is 0). "5B"
// alone, a doubled B, trailing text, a sign, exponent or hex form fail, and "20000P" fails because
// 20000 * 2^50 exceeds 2^64.
INSTANTIATE_TEST_SUITE_P(
    Cases, ByteSize,
    ::testing::Values(ByteSizeCase{"10MB", 10485760, false}, ByteSizeCase{"1.5K", 1024, false},
                      ByteSizeCase{"2 g", 2147483648ULL, false}, ByteSizeCase{" 7 ", 7, false},
                      ByteSizeCase{"3kb", 3072, false}, ByteSizeCase{"1T", 1ULL << 40, false},
                      ByteSizeCase{"2P ", 2ULL << 50, false}, ByteSizeCase{".5K", 0, false},
                      ByteSizeCase{"15M", 15ULL << 20, false}, ByteSizeCase{"10X", 0, true},
                      ByteSizeCase{"", 0, true}, ByteSizeCase{"   ", 0, true}, ByteSizeCase{"K", 0, true},
                      ByteSizeCase{"-5", 0, true}, ByteSizeCase{"5B", 0, true}, ByteSizeCase{"5KBB", 0, true},
                      ByteSizeCase{"5 KB x", 0, true}, ByteSizeCase{"20000P", 0, true},
                      ByteSizeCase{"1e30", 0, true}, ByteSizeCase{"0x10", 0, true}));

// A null flag pointer is accepted; failing input still returns 0.
TEST(ByteSize, InvalidFlagIsOptional) {
    EXPECT_EQ(cs_byte_size("10X", nullptr), 0u);
    EXPECT_EQ(cs_byte_size("4k", nullptr), 4096u);
}

// An odd number of digits puts the first digit alone into the first byte ("abc" gives 0x0A, 0xBC);
// characters that are not hex digits count as 0 ("zz1g" gives 0x00, 0x10). The result is the
// number of bytes written, never more than dstSize.
TEST(HexToBin, PairsHighHalfFirstWithAnOddDigitAlone) {
    unsigned char out[8] = {};
    EXPECT_EQ(cs_hex_to_bin(out, sizeof(out), "abc", 3), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xBC);

    EXPECT_EQ(cs_hex_to_bin(out, sizeof(out), "0aFf", 4), 2u);
    EXPECT_EQ(out[0], 0x0A);
    EXPECT_EQ(out[1], 0xFF);

    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(cs_hex_to_bin(out, 2, "11223344", 8), 2u);
    EXPECT_EQ(out[1], 0x22);
    EXPECT_EQ(out[2], 0xEE); /* untouched beyond dstSize */

    EXPECT_EQ(cs_hex_to_bin(out, sizeof(out), "zz1g", 4), 2u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0x10);
    EXPECT_EQ(cs_hex_to_bin(out, sizeof(out), "", 0), 0u);

    char hex[2 * sizeof(out) + 1];
    const unsigned char key[] = {0x00, 0x9f, 0xa0, 0xff};
    // Output is uppercase and zero-terminated, so the buffer needs two characters per byte plus
    // one.
    cs_bin_to_hex(hex, key, sizeof(key));
    EXPECT_STREQ(hex, "009FA0FF");
}

// Text of up to 49 characters is copied whole; anything longer becomes its first 46 characters
// plus "...", 49 in all. The length argument limits how much of the source is read.
TEST(TextUtilities, EllipsisKeepsTheFieldAtFortyNineCharacters) {
    char field[CS_ELLIPSIS_FIELD];
    std::string sixty(60, 's');
    cs_strcpy_ellipsis(field, sixty.c_str(), sixty.size());
    EXPECT_EQ(std::string(field), std::string(46, 's') + "...");

    std::string fortyNine(49, 'n');
    cs_strcpy_ellipsis(field, fortyNine.c_str(), fortyNine.size());
    EXPECT_EQ(std::string(field), fortyNine);

    std::string fifty(50, 'f');
    cs_strcpy_ellipsis(field, fifty.c_str(), fifty.size());
    EXPECT_EQ(std::string(field), std::string(46, 'f') + "...");

    cs_strcpy_ellipsis(field, "abcdef", 3);
    EXPECT_STREQ(field, "abc");
}

TEST(TextUtilities, BoundedAppendDuplicateAndPrefix) {
    char buffer[8] = "ab";
    // The copy stops at 7 characters to leave room for the terminator in the 8-byte buffer, and
    // the returned pointer points at that terminator.
    char *end = cs_strcat(buffer, sizeof(buffer), "cdefghijk");
    EXPECT_STREQ(buffer, "abcdefg");
    EXPECT_EQ(end, buffer + 7);

    char number[16] = "n=";
    cs_strcat_int(number, sizeof(number), -42);
    EXPECT_STREQ(number, "n=-42");
    char unsignedNumber[CS_PATH_MAX] = "";
    cs_strcat_uint(unsignedNumber, sizeof(unsignedNumber), 4000000000u);
    EXPECT_STREQ(unsignedNumber, "4000000000");
    char tight[4] = "";
    // Numbers are cut to fit too: a 4-byte buffer takes only "123".
    cs_strcat_int(tight, sizeof(tight), 123456);
    EXPECT_STREQ(tight, "123");

    // A null source gives null, with or without a length; otherwise the copies are released with
    // free.
    EXPECT_EQ(cs_strdup(nullptr), nullptr);
    EXPECT_EQ(cs_strdup(nullptr, 3), nullptr);
    char *copy = cs_strdup("abcdef", 3);
    EXPECT_STREQ(copy, "abc");
    free(copy);
    copy = cs_strdup_int(-7);
    EXPECT_STREQ(copy, "-7");
    free(copy);

    // Prefix checks are case-sensitive and an empty prefix matches anything.
    EXPECT_TRUE(cs_is_prefix("", "x"));
    EXPECT_TRUE(cs_is_prefix("ab", "abc"));
    EXPECT_TRUE(cs_is_prefix("abc", "abc"));
    EXPECT_FALSE(cs_is_prefix("abc", "ab"));
    EXPECT_FALSE(cs_is_prefix("AB", "ab"));
}

TEST(TextUtilities, VersionTextIsBuiltOnce) {
    // The text holds the version, then a build date with month abbreviation, space-padded day and
    // year, then a time; the same pointer comes back on every call.
    const char *version = cs_version();
    EXPECT_THAT(version, MatchesRegex("1\\.0\\.0\\(Built [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} "
                                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\)"));
    EXPECT_EQ(cs_version(), version);
}
