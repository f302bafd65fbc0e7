/*
 * Checks the MD5 routines, used as `md5Init`, then any number of `md5Update` calls, then
 * `md5Final`. After that, `digest` holds the raw bytes and `digestText` their uppercase hex text.
 * Results are compared with a table of known inputs and with OpenSSL's EVP MD5 over random data
 * fed in pieces of many sizes. Separate tests cover unaligned input, copying a context part-way
 * through, and the carry between the two words of the bit counter.
 */
#include "CSMD5.h"
#include "TestContext.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The one-shot form: the whole buffer in a single update, used as a second reference beside the
// piecewise runs.
std::string digestOf(const void *data, uint32_t length) {
    MD5Context context;
    md5Init(&context);
    md5Update(&context, data, length);
    md5Final(&context);
    return context.digestText;
}

// `EVP_Digest` sets `length` to the digest size. Each byte becomes two uppercase hex digits, high
// nibble first, to match the case of `digestText`.
std::string opensslDigest(const std::vector<uint8_t> &data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

struct KnownDigest {
    const char *input;
    const char *digest;
};

// Each entry pairs an input string with its expected digest, written in uppercase hex.
const KnownDigest RFC1321_SUITE[] = {
    {"", "D41D8CD98F00B204E9800998ECF8427E"},
    {"a", "0CC175B9C0F1B6A831C399E269772661"},
    {"abc", "900150983CD24FB0D6963F7D28E17F72"},
    {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57EDF4A22BE3C955AC49DA2E2107B67A"},
};

TEST(CSMD5, Rfc1321SuiteGivesUppercaseDigests) {
    for (const KnownDigest &known : RFC1321_SUITE) {
        SCOPED_TRACE(known.input);
        MD5Context context;
        md5Init(&context);
        md5Update(&context, known.input, uint32_t(strlen(known.input)));
        md5Final(&context);
        EXPECT_STREQ(context.digestText, known.digest);
        // Exactly two characters per digest byte, so nothing follows the hex text.
        EXPECT_EQ(strlen(context.digestText), 2 * MD5_DIGEST_SIZE);
        for (uint32_t i = 0; i < MD5_DIGEST_SIZE; i++) { /* bytes and text agree */
            char pair[3];
            snprintf(pair, sizeof(pair), "%02X", context.digest[i]);
            EXPECT_EQ(std::string(context.digestText + 2 * i, 2), pair);
        }
    }
}

/* Random data fed in pieces of awkward sizes, so that the buffering path, the
 * whole-block path and unaligned sources all take part. */
TEST(CSMD5, AgreesWithOpenSSLWhateverThePieceSizes) {
    // The fixed seed makes the random lengths and data the same on every run, so a failure can be
    // reproduced.
    std::mt19937 gen(1321);
    const uint32_t pieceSizes[] = {1, 3, 55, 56, 63, 64, 65, 127, 128, 129, 1000, 4096};
    // Lengths around 55/56 and 119/120 sit where MD5's padding and 8-byte length stop fitting in
    // the final 64-byte block. 0 checks the empty input, and 65537 runs past 16 bits.
    const uint32_t edgeLengths[] = {0, 55, 56, 57, 63, 64, 65, 119, 120, 128, 4096, 65537};
    std::vector<uint32_t> lengths(std::begin(edgeLengths), std::end(edgeLengths));
    for (int i = 0; i < 60; i++)
        lengths.push_back(gen() % 20000);
    for (uint32_t length : lengths) {
        std::vector<uint8_t> data(length);
        for (auto &b : data)
            b = uint8_t(gen());
        std::string expected = opensslDigest(data);
        for (uint32_t piece : pieceSizes) {
            SCOPED_TRACE("length " + std::to_string(length) + ", pieces of " + std::to_string(piece));
            MD5Context context;
            md5Init(&context);
            // `std::min` shortens the last piece to what remains; for length 0 the loop never
            // runs, so `md5Final` sees no update at all.
            for (uint32_t at = 0; at < length; at += piece)
                md5Update(&context, data.data() + at, std::min(piece, length - at));
            md5Final(&context);
            ASSERT_EQ(context.digestText, expected);
        }
        ASSERT_EQ(digestOf(data.data(), length), expected);
    }
}

TEST(CSMD5, UnalignedSourceGivesSameDigest) {
    std::vector<uint8_t> storage(1000 + 3);
    for (size_t i = 0; i < storage.size(); i++)
        storage[i] = uint8_t(i * 7);
    // The same 1000 bytes copied to fresh storage, so OpenSSL hashes them from an aligned start.
    std::vector<uint8_t> aligned(storage.begin() + 3, storage.end());
    EXPECT_EQ(digestOf(storage.data() + 3, 1000), opensslDigest(aligned));
}

/* An upload keeps its context by value across requests. */
TEST(CSMD5, ContextCopiedMidStreamContinuesIndependently) {
    std::string first(100, 'x'), second(77, 'y');
    MD5Context context;
    md5Init(&context);
    md5Update(&context, first.data(), uint32_t(first.size()));
    // The copy carries the whole state, so the bytes added to it later do not reach `context`,
    // whose digest must still cover only `first`.
    MD5Context copy = context;
    md5Update(&copy, second.data(), uint32_t(second.size()));
    md5Final(&copy);
    md5Final(&context);
    EXPECT_EQ(copy.digestText, digestOf((first + second).data(), uint32_t(first.size() + second.size())));
    EXPECT_EQ(context.digestText, digestOf(first.data(), uint32_t(first.size())));
}

TEST(CSMD5, BitCountCarriesIntoHighWord) {
    MD5Context context{};
    md5Init(&context);
    // Adding one byte adds 8 bits: 0xFFFFFFF8 + 8 = 2^32, which wraps the low word to 0 and
    // carries 1 into `bitCount[1]`.
    context.bitCount[0] = 0xFFFFFFF8u; /* one byte short of 2^32 bits */
    md5Update(&context, "z", 1);
    EXPECT_EQ(context.bitCount[0], 0u);
    EXPECT_EQ(context.bitCount[1], 1u);
}

} // namespace
