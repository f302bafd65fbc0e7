#include "CSAES.h"
#include "CSException.h"
#include "TestContext.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const char *hex) {
    Bytes out;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(uint8_t(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

/* OpenSSL's AES-128-ECB on one block: the oracle for the block functions. */
Bytes opensslBlock(const Bytes &key, const uint8_t *in, bool encrypt) {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(context, 0);
    Bytes out(2 * CSAES_BLOCK_SIZE);
    int length = 0;
    EVP_CipherUpdate(context, out.data(), &length, in, CSAES_BLOCK_SIZE);
    EVP_CIPHER_CTX_free(context);
    out.resize(size_t(length));
    return out;
}

Bytes E(const Bytes &key, const Bytes &block) {
    return opensslBlock(key, block.data(), true);
}

Bytes D(const Bytes &key, const Bytes &block) {
    return opensslBlock(key, block.data(), false);
}

Bytes slice(const Bytes &b, size_t from, size_t length) {
    return Bytes(b.begin() + long(from), b.begin() + long(from + length));
}

Bytes operator^(Bytes a, const Bytes &b) {
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        a[i] ^= b[i];
    return a;
}

Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* ---- Block cipher ---- */

struct BlockVector {
    const char *key;
    const char *plain;
    const char *cipher;
};

const BlockVector FIPS197_VECTORS[] = {
    {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

TEST(CSAESBlock, Fips197KnownAnswersBothDirectionsInPlace) {
    for (const BlockVector &v : FIPS197_VECTORS) {
        SCOPED_TRACE(v.key);
        Bytes key = fromHex(v.key), block = fromHex(v.plain);
        CSAESKeySchedule enc, dec;
        ASSERT_TRUE(expandEncryptKey(key.data(), &enc));
        ASSERT_TRUE(expandDecryptKey(key.data(), &dec));
        encryptBlock(block.data(), block.data(), &enc);
        EXPECT_EQ(block, fromHex(v.cipher));
        decryptBlock(block.data(), block.data(), &dec);
        EXPECT_EQ(block, fromHex(v.plain));
    }
}

TEST(CSAESBlock, KeyExpansionMatchesFips197) {
    Bytes key = fromHex("2b7e151628aed2a6abf7158809cf4f3c");
    CSAESKeySchedule schedule;
    ASSERT_TRUE(expandEncryptKey(key.data(), &schedule));
    EXPECT_EQ(schedule.words[4], 0xa0fafe17u);
    EXPECT_EQ(schedule.words[43], 0xb6630ca6u);
    EXPECT_FALSE(expandEncryptKey(nullptr, &schedule));
    EXPECT_FALSE(expandDecryptKey(nullptr, &schedule));
}

TEST(CSAESBlock, AgreesWithOpenSSLOnRandomKeysAndBlocks) {
    std::mt19937 gen(197);
    for (int round = 0; round < 300; round++) {
        Bytes key(CSAES_KEY_SIZE), block(CSAES_BLOCK_SIZE);
        for (auto &b : key)
            b = uint8_t(gen());
        for (auto &b : block)
            b = uint8_t(gen());
        CSAESKeySchedule enc, dec;
        expandEncryptKey(key.data(), &enc);
        expandDecryptKey(key.data(), &dec);
        Bytes out(CSAES_BLOCK_SIZE);
        encryptBlock(block.data(), out.data(), &enc);
        ASSERT_EQ(out, E(key, block)) << "round " << round;
        decryptBlock(block.data(), out.data(), &dec);
        ASSERT_EQ(out, D(key, block)) << "round " << round;
    }
}

/* ---- Buffer format ---- */

const Bytes KEY = fromHex("000102030405060708090a0b0c0d0e0f");
const Bytes OTHER_KEY = fromHex("0f0e0d0c0b0a09080706050403020100");

Bytes plaintext(size_t length) {
    Bytes p(length);
    for (size_t i = 0; i < length; i++)
        p[i] = uint8_t(i * 31 + 7);
    return p;
}

struct Result {
    bool ok;
    int32_t code;
    std::string text;
    Bytes out;
};

Result runCodec(bool encode, const Bytes &key, const Bytes &in, int32_t outCapacity) {
    Bytes out(size_t(std::max(outCapacity, 0)) + 1);
    CSAESBuffer codec;
    codec.inData = in.data();
    codec.inLength = int32_t(in.size());
    codec.outData = out.data();
    codec.outCapacity = outCapacity;
    bool ok = encode ? codec.encode(key.empty() ? nullptr : key.data())
                     : codec.decode(key.empty() ? nullptr : key.data());
    out.resize(size_t(codec.outPosition));
    return {ok, codec.errorCode, codec.errorText, out};
}

Bytes encode(const Bytes &p) {
    Result r = runCodec(true, KEY, p, int32_t(p.size()) + CSAES_OVERHEAD);
    EXPECT_TRUE(r.ok) << r.text;
    return r.out;
}

Result decode(const Bytes &buffer, const Bytes &key = KEY) {
    return runCodec(false, key, buffer, int32_t(buffer.size()));
}

/*
 * The format written out with OpenSSL's block cipher, for a given R: an
 * independent statement of the layout that a round trip alone cannot check.
 */
Bytes referenceEncoding(const Bytes &key, const Bytes &p, const Bytes &r) {
    Bytes m = p + slice(r, 0, CSAES_CHECK_SIZE);
    size_t n = m.size();
    Bytes out = {CSAES_VERSION, 0};
    if (n < 16) {
        Bytes y = E(key, slice(r, n, 16 - n) + m);
        out = out + E(key, slice(r, 0, n) + slice(y, 0, 16 - n));
        return out + (slice(y, 16 - n, n) ^ slice(r, 0, n));
    }
    out = out + E(key, r);
    Bytes x = r;
    size_t at = 0;
    for (; at + 16 <= n; at += 16) {
        Bytes u = slice(m, at, 16);
        size_t q = std::min<size_t>(16, n - at - 16);
        if (q > 0 && q < 16) { /* ciphertext stealing for the last q bytes */
            Bytes y = E(key, u);
            Bytes z = (slice(m, at + 16, q) ^ (x ^ u)) + slice(y, q, 16 - q);
            return out + E(key, z) + slice(y ^ x, 0, q);
        }
        out = out + (E(key, u) ^ x);
        x = x ^ u;
    }
    return out;
}

/* R is recoverable with the key: directly from the header of a chained
 * message, through Y for a short one. */
Bytes recoverRandom(const Bytes &key, const Bytes &encoded, size_t plainLength) {
    Bytes h = D(key, slice(encoded, 2, 16));
    size_t n = plainLength + CSAES_CHECK_SIZE;
    if (n >= 16)
        return h;
    Bytes y = slice(h, n, 16 - n) + (slice(encoded, 18, n) ^ slice(h, 0, n));
    return slice(h, 0, n) + slice(D(key, y), 0, 16 - n);
}

TEST(CSAESBuffer, EveryLengthMatchesTheReferenceLayoutAndRoundTrips) {
    for (size_t length = 0; length <= 70; length++) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes p = plaintext(length);
        Bytes encoded = encode(p);
        ASSERT_EQ(encoded.size(), length + CSAES_OVERHEAD);
        EXPECT_EQ(encoded, referenceEncoding(KEY, p, recoverRandom(KEY, encoded, length)));
        Result r = decode(encoded);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.out, p);
    }
}

TEST(CSAESBuffer, HelpersReturnLengthsAndThrowTheOffsetCode) {
    Bytes p = plaintext(30), encoded(30 + CSAES_OVERHEAD), out(30);
    ASSERT_EQ(CSAESBuffer::encodeBuffer(KEY.data(), p.data(), 30, encoded.data(), int32_t(encoded.size())),
              30 + CSAES_OVERHEAD);
    ASSERT_EQ(CSAESBuffer::decodeBuffer(KEY.data(), encoded.data(), int32_t(encoded.size()), out.data(), 30),
              30);
    EXPECT_EQ(out, p);

    int32_t code = 0;
    std::string message;
    try_(frame) {
        CSAESBuffer::decodeBuffer(OTHER_KEY.data(), encoded.data(), int32_t(encoded.size()), out.data(), 30);
    }
    catch_(frame) {
        code = CSException::current().getErrorCode();
        message = CSException::current().getMessage();
    }
    EXPECT_EQ(code, -25104);
    EXPECT_EQ(message, "AES decode error- curruption detected");
}

TEST(CSAESBuffer, EncodingsOfOnePlaintextDifferAndBothDecode) {
    Bytes p = plaintext(20);
    Bytes first = encode(p), second = encode(p);
    EXPECT_NE(first, second);
    EXPECT_EQ(decode(first).out, p);
    EXPECT_EQ(decode(second).out, p);
}

TEST(CSAESBuffer, ReservedByteIsIgnored) {
    Bytes p = plaintext(9);
    Bytes encoded = encode(p);
    encoded[1] = 0xA5;
    Result r = decode(encoded);
    EXPECT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.out, p);
}

const char CORRUPT_TEXT[] = "AES decode error- curruption detected";

/* Lengths on both sides of the short, chained and stealing boundaries. */
const size_t DAMAGE_LENGTHS[] = {0, 8, 11, 12, 13, 27, 28, 29, 44};

TEST(CSAESBuffer, FlippedByteAnywhereIsDetected) {
    for (size_t length : DAMAGE_LENGTHS) {
        Bytes encoded = encode(plaintext(length));
        for (size_t at = 2; at < encoded.size(); at++) {
            SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(at));
            Bytes damaged = encoded;
            damaged[at] ^= 0x01;
            Result r = decode(damaged);
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.code, CSAES_ERR_CORRUPT);
            EXPECT_EQ(r.text, CORRUPT_TEXT);
        }
    }
}

TEST(CSAESBuffer, TruncatedBufferIsDetected) {
    for (size_t length : DAMAGE_LENGTHS) {
        Bytes encoded = encode(plaintext(length));
        for (size_t cut = CSAES_HEADER_SIZE; cut < encoded.size(); cut++) {
            SCOPED_TRACE("length " + std::to_string(length) + ", cut to " + std::to_string(cut));
            Result r = decode(slice(encoded, 0, cut));
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.code, CSAES_ERR_CORRUPT);
        }
    }
}

struct FailureCase {
    const char *name;
    bool encode;
    Bytes key;
    Bytes input;
    int32_t outCapacity;
    int32_t code;
    const char *text;
};

TEST(CSAESBuffer, FailuresGiveTheirCodeAndText) {
    Bytes forty = plaintext(40), five = plaintext(5);
    Bytes encodedForty = encode(forty), encodedFive = encode(five);
    Bytes version2 = encodedForty;
    version2[0] = 2;
    int32_t fortyOut = int32_t(encodedForty.size());
    const FailureCase cases[] = {
        {"wrong key", false, OTHER_KEY, encodedForty, 40, -4, CORRUPT_TEXT},
        {"wrong key, short message", false, OTHER_KEY, encodedFive, 5, -4, CORRUPT_TEXT},
        {"version 2", false, KEY, version2, 40, -1, "AES decode error- require version 1.x encoding"},
        {"empty buffer",
         false,
         KEY,
         {},
         40,
         -2,
         "AES decode error- minimum encrypted message length is 18 bytes"},
        {"17 bytes", false, KEY, slice(encodedForty, 0, 17), 40, -2,
         "AES decode error- minimum encrypted message length is 18 bytes"},
        {"header only", false, KEY, slice(encodedForty, 0, 18), 40, -4, CORRUPT_TEXT},
        {"21 bytes", false, KEY, slice(encodedForty, 0, 21), 40, -4, CORRUPT_TEXT},
        {"decode output short", false, KEY, encodedForty, 39, -3,
         "AES decode error- too few bytes written on output"},
        {"decode short message output short", false, KEY, encodedFive, 4, -3,
         "AES decode error- too few bytes written on output"},
        {"encode output short", true, KEY, forty, fortyOut - 1, -3,
         "AES encode error- too few bytes written on output"},
        {"encode short message output short", true, KEY, five, 26, -3,
         "AES encode error- too few bytes written on output"},
        {"encode without key", true, {}, forty, fortyOut, -5, "AES encode error- invalid key"},
        {"decode without key", false, {}, encodedForty, 40, -5, "AES decode error- invalid key"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = runCodec(c.encode, c.key, c.input, c.outCapacity);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.text, c.text);
    }
}

/* A source that fails: the system error number and its text are reported. */
class FailingSource : public CSAES {
public:
    int32_t read(uint8_t *, int32_t, int32_t *errorOut) override {
        *errorOut = EIO;
        return -1;
    }
};

TEST(CSAES, CallbackFailureReportsTheSystemError) {
    FailingSource codec;
    EXPECT_FALSE(codec.decode(KEY.data()));
    EXPECT_EQ(codec.errorCode, EIO);
    EXPECT_EQ(std::string(codec.errorText), "AES decode error- Input/output error (5)");
    EXPECT_FALSE(codec.encode(KEY.data()));
    EXPECT_EQ(std::string(codec.errorText), "AES encode error- Input/output error (5)");
}

TEST(CSAES, FillRandomFillsEveryByteFreshly) {
    uint8_t first[64] = {}, second[64] = {};
    fillRandom(first, sizeof(first));
    fillRandom(second, sizeof(second));
    EXPECT_NE(memcmp(first, second, sizeof(first)), 0);
    /* All 64 bytes zero after filling would be a 2^-512 event: a byte left unfilled. */
    size_t zeroTail = 0;
    while (zeroTail < sizeof(first) && first[sizeof(first) - 1 - zeroTail] == 0)
        zeroTail++;
    EXPECT_LT(zeroTail, 8u);
}

} // namespace
