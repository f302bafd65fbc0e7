/*
 * Implements AES-128 with lookup tables built at compile time, and on top of it the encrypted
 * buffer format. encode() draws a random block R and encrypts it into the header. It then chains
 * each plaintext block with a mask that starts at R and absorbs every plaintext block, while a
 * Chunker feeds input in 16-byte requests and appends R's first four bytes as check data. decode()
 * recovers R from the header and undoes the chain through an Emitter that holds back the last four
 * bytes, which must equal R's first four. Streams shorter than one block take a one-block path,
 * and a partial last block is hidden by ciphertext stealing.
 */
#include "CSAES.h"

#include "CSException.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/random.h>

namespace {

/* ---- Tables, derived at compile time from the field arithmetic of FIPS-197 ---- */

constexpr uint8_t xtime(uint8_t x) {
    // Multiplies by x in GF(2^8): a left shift, reduced by the FIPS-197 polynomial when bit 7 is
    // shifted out.
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// Shift-and-add multiplication: each set bit of b adds the current multiple of a, and a is doubled
// each step, so gmul(s, 3) equals s ^ xtime(s).
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            product ^= a;
        a = xtime(a);
    }
    return product;
}

constexpr uint8_t rotl8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

constexpr uint32_t ror32(uint32_t x, int n) {
    // A rotation by zero is handled separately because shifting a 32-bit value by 32 is undefined.
    return n ? (x >> n) | (x << (32 - n)) : x;
}

// Packs four bytes big-endian with b0 as the top byte; load32, store32 and byte() all use the same
// order.
constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return (uint32_t(b0) << 24) | (uint32_t(b1) << 16) | (uint32_t(b2) << 8) | b3;
}

struct AESTables {
    uint8_t sbox[256];    /* last encryption round */
    uint8_t invSbox[256]; /* last decryption round */
    uint32_t te[4][256];  /* SubBytes+MixColumns, one table per byte position */
    uint32_t td[4][256];  /* InvSubBytes+InvMixColumns, likewise */
    uint32_t rcon[CSAES_ROUNDS];
};

constexpr AESTables makeTables() {
    AESTables t{};
    uint8_t exp[256] = {};
    uint8_t log[256] = {};
    uint8_t x = 1;
    // x ^ xtime(x) multiplies by 3, and its 255 powers reach every nonzero byte, so log is defined
    // for 1..255.
    for (int i = 0; i < 255; i++) { /* powers of the generator 3 */
        exp[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ xtime(x));
    }
    for (int i = 0; i < 256; i++) {
        // The inverse of g^k is g^(255-k); the % 255 maps log 0 (the value 1) back to index 0.
        // Zero has no inverse and maps to 0.
        uint8_t inverse = i ? exp[(255 - log[i]) % 255] : 0;
        // The affine transform of FIPS-197, applied to the field inverse.
        uint8_t s = static_cast<uint8_t>(inverse ^ rotl8(inverse, 1) ^ rotl8(inverse, 2) ^ rotl8(inverse, 3) ^
                                         rotl8(inverse, 4) ^ 0x63);
        t.sbox[i] = s;
        t.invSbox[s] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 256; i++) {
        uint8_t s = t.sbox[i];
        uint8_t v = t.invSbox[i];
        // e is one MixColumns column for an S-box output in row 0; rotating it by 8k bits gives
        // the table for row k, so a full round is four lookups and XORs per column.
        uint32_t e = word(gmul(s, 2), s, s, gmul(s, 3));
        // d does the same with the InvMixColumns coefficients, applied to the inverse S-box
        // output.
        uint32_t d = word(gmul(v, 14), gmul(v, 9), gmul(v, 13), gmul(v, 11));
        for (int k = 0; k < 4; k++) {
            t.te[k][i] = ror32(e, 8 * k);
            t.td[k][i] = ror32(d, 8 * k);
        }
    }
    uint8_t r = 1;
    // Round constants are successive doublings starting at 1, kept in the top byte so they XOR
    // straight into a schedule word.
    for (int i = 0; i < CSAES_ROUNDS; i++, r = xtime(r))
        t.rcon[i] = uint32_t(r) << 24;
    return t;
}

// Every lookup below reads this one constant; the static_asserts check known entries at build
// time.
constexpr AESTables T = makeTables();
static_assert(T.sbox[0x00] == 0x63 && T.sbox[0x53] == 0xed && T.invSbox[0x63] == 0x00, "S-box");
static_assert(T.rcon[9] == 0x36000000, "round constants");

inline uint32_t load32(const uint8_t *p) {
    return word(p[0], p[1], p[2], p[3]);
}

inline void store32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// i = 0 is the most significant byte, matching word() and load32().
inline uint8_t byte(uint32_t w, int i) {
    return uint8_t(w >> (24 - 8 * i));
}

inline uint32_t subWord(uint32_t w) {
    return word(T.sbox[byte(w, 0)], T.sbox[byte(w, 1)], T.sbox[byte(w, 2)], T.sbox[byte(w, 3)]);
}

/* InvMixColumns of one word, by going through the S-box and the decryption tables. */
inline uint32_t invMixColumn(uint32_t w) {
    // td[k][sbox[b]] holds InvMixColumns applied to invSbox[sbox[b]], which is b itself, so the
    // substitution steps cancel and only the column mix remains.
    return T.td[0][T.sbox[byte(w, 0)]] ^ T.td[1][T.sbox[byte(w, 1)]] ^ T.td[2][T.sbox[byte(w, 2)]] ^
           T.td[3][T.sbox[byte(w, 3)]];
}

/* Returns 0 or the errno of the failed getrandom(). */
int randomBytes(void *buffer, size_t count) {
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped;
    // EINTR retries, and any other failure returns its errno.
    auto *p = static_cast<uint8_t *>(buffer);
    while (count) {
        ssize_t got = getrandom(p, count, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += got;
        count -= size_t(got);
    }
    return 0;
}

// Operation names spliced into errorText; both have the same length, so setError's sizing of its
// OS text holds for either.
const char *const ENCODE = "encode";
const char *const DECODE = "decode";

void xorInto(uint8_t *target, const uint8_t *source, int32_t length) {
    for (int32_t i = 0; i < length; i++)
        target[i] ^= source[i];
}

} // namespace

// AES-128 expansion: the key fills words 0..3, and each later word is w[i-4] ^ w[i-1], where every
// fourth word is first rotated, substituted and XORed with a round constant (i = 4 uses rcon[0], i
// = 40 uses rcon[9]). Only a null key fails; key must hold 16 bytes.
bool expandEncryptKey(const uint8_t *key, CSAESKeySchedule *schedule) {
    if (!key)
        return false;
    uint32_t *w = schedule->words;
    for (int i = 0; i < 4; i++)
        w[i] = load32(key + 4 * i);
    for (int i = 4; i < CSAES_SCHEDULE_WORDS; i++) {
        uint32_t temp = w[i - 1];
        if (i % 4 == 0)
            temp = subWord((temp << 8) | (temp >> 24)) ^ T.rcon[i / 4 - 1];
        w[i] = w[i - 4] ^ temp;
    }
    return true;
}

// Equivalent inverse cipher: round keys in reverse order, with InvMixColumns applied to all but
// the first and last, so decryptBlock can keep the round structure of encryption.
bool expandDecryptKey(const uint8_t *key, CSAESKeySchedule *schedule) {
    CSAESKeySchedule forward;
    if (!expandEncryptKey(key, &forward))
        return false;
    for (int round = 0; round <= CSAES_ROUNDS; round++) {
        const uint32_t *from = forward.words + 4 * (CSAES_ROUNDS - round);
        uint32_t *to = schedule->words + 4 * round;
        bool outer = round == 0 || round == CSAES_ROUNDS;
        for (int k = 0; k < 4; k++)
            to[k] = outer ? from[k] : invMixColumn(from[k]);
    }
    return true;
}

// The state is four big-endian column words, and all 16 input bytes are loaded before any output
// is stored, which is why in and out may overlap.
void encryptBlock(const uint8_t *in, uint8_t *out, const CSAESKeySchedule *schedule) {
    const uint32_t *rk = schedule->words;
    uint32_t s0 = load32(in) ^ rk[0];
    uint32_t s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2];
    uint32_t s3 = load32(in + 12) ^ rk[3];
    // Rounds 1..9 fold SubBytes, ShiftRows and MixColumns into the te lookups; ShiftRows is the
    // choice of source word, since row r of column c comes from column c+r.
    for (int round = 1; round < CSAES_ROUNDS; round++) {
        rk += 4;
        uint32_t t0 =
            T.te[0][byte(s0, 0)] ^ T.te[1][byte(s1, 1)] ^ T.te[2][byte(s2, 2)] ^ T.te[3][byte(s3, 3)];
        uint32_t t1 =
            T.te[0][byte(s1, 0)] ^ T.te[1][byte(s2, 1)] ^ T.te[2][byte(s3, 2)] ^ T.te[3][byte(s0, 3)];
        uint32_t t2 =
            T.te[0][byte(s2, 0)] ^ T.te[1][byte(s3, 1)] ^ T.te[2][byte(s0, 2)] ^ T.te[3][byte(s1, 3)];
        uint32_t t3 =
            T.te[0][byte(s3, 0)] ^ T.te[1][byte(s0, 1)] ^ T.te[2][byte(s1, 2)] ^ T.te[3][byte(s2, 3)];
        s0 = t0 ^ rk[0];
        s1 = t1 ^ rk[1];
        s2 = t2 ^ rk[2];
        s3 = t3 ^ rk[3];
    }
    // The last round has no MixColumns, so it uses the plain S-box; rk now points at words 40..43.
    rk += 4;
    const uint8_t *S = T.sbox;
    store32(out, word(S[byte(s0, 0)], S[byte(s1, 1)], S[byte(s2, 2)], S[byte(s3, 3)]) ^ rk[0]);
    store32(out + 4, word(S[byte(s1, 0)], S[byte(s2, 1)], S[byte(s3, 2)], S[byte(s0, 3)]) ^ rk[1]);
    store32(out + 8, word(S[byte(s2, 0)], S[byte(s3, 1)], S[byte(s0, 2)], S[byte(s1, 3)]) ^ rk[2]);
    store32(out + 12, word(S[byte(s3, 0)], S[byte(s0, 1)], S[byte(s1, 2)], S[byte(s2, 3)]) ^ rk[3]);
}

// Mirrors encryptBlock with the inverse shift (row r of column c comes from column c-r) and needs
// a schedule from expandDecryptKey.
void decryptBlock(const uint8_t *in, uint8_t *out, const CSAESKeySchedule *schedule) {
    const uint32_t *rk = schedule->words;
    uint32_t s0 = load32(in) ^ rk[0];
    uint32_t s1 = load32(in + 4) ^ rk[1];
    uint32_t s2 = load32(in + 8) ^ rk[2];
    uint32_t s3 = load32(in + 12) ^ rk[3];
    for (int round = 1; round < CSAES_ROUNDS; round++) {
        rk += 4;
        uint32_t t0 =
            T.td[0][byte(s0, 0)] ^ T.td[1][byte(s3, 1)] ^ T.td[2][byte(s2, 2)] ^ T.td[3][byte(s1, 3)];
        uint32_t t1 =
            T.td[0][byte(s1, 0)] ^ T.td[1][byte(s0, 1)] ^ T.td[2][byte(s3, 2)] ^ T.td[3][byte(s2, 3)];
        uint32_t t2 =
            T.td[0][byte(s2, 0)] ^ T.td[1][byte(s1, 1)] ^ T.td[2][byte(s0, 2)] ^ T.td[3][byte(s3, 3)];
        uint32_t t3 =
            T.td[0][byte(s3, 0)] ^ T.td[1][byte(s2, 1)] ^ T.td[2][byte(s1, 2)] ^ T.td[3][byte(s0, 3)];
        s0 = t0 ^ rk[0];
        s1 = t1 ^ rk[1];
        s2 = t2 ^ rk[2];
        s3 = t3 ^ rk[3];
    }
    rk += 4;
    const uint8_t *S = T.invSbox;
    store32(out, word(S[byte(s0, 0)], S[byte(s3, 1)], S[byte(s2, 2)], S[byte(s1, 3)]) ^ rk[0]);
    store32(out + 4, word(S[byte(s1, 0)], S[byte(s0, 1)], S[byte(s3, 2)], S[byte(s2, 3)]) ^ rk[1]);
    store32(out + 8, word(S[byte(s2, 0)], S[byte(s1, 1)], S[byte(s0, 2)], S[byte(s3, 3)]) ^ rk[2]);
    store32(out + 12, word(S[byte(s3, 0)], S[byte(s2, 1)], S[byte(s1, 2)], S[byte(s0, 3)]) ^ rk[3]);
}

// Throwing form of randomBytes, for callers outside the codec.
void fillRandom(void *buffer, size_t count) {
    enter_();
    if (int err = randomBytes(buffer, count))
        CSException::throwOSError(CS_CONTEXT, err);
}

/* ---- The buffer format ---- */

/*
 * Pulls input in requests of up to one block; once the input is exhausted
 * (a request returned fewer bytes than asked), the trailer bytes follow it.
 */
class CSAES::Chunker {
public:
    // The trailer is not copied and must stay valid while the chunker is used; encode passes the
    // check bytes, decode passes none.
    Chunker(CSAES *codec, const char *operation, const uint8_t *trailer, int32_t trailerLength)
        : myCodec(codec), myOperation(operation), myTrailer(trailer), myTrailerLeft(trailerLength) {}

    /* Fills up to want bytes; returns the count, or -1 with the codec's error set. */
    int32_t fill(uint8_t *buffer, int32_t want) {
        int32_t got = 0;
        // After one short read the source is never read again; later calls only drain the trailer
        // and then return 0.
        if (!myExhausted) {
            int32_t err = 0;
            got = myCodec->read(buffer, want, &err);
            if (got < 0) {
                myCodec->setError(myOperation, err);
                return -1;
            }
            myExhausted = got < want;
        }
        if (myExhausted) {
            // Only as many trailer bytes as fit in the rest of this request: want 16 with 12 read
            // adds 4, and any remainder goes to the next call.
            int32_t extra = want - got < myTrailerLeft ? want - got : myTrailerLeft;
            if (extra > 0) {
                memcpy(buffer + got, myTrailer, size_t(extra));
                myTrailer += extra;
                myTrailerLeft -= extra;
                got += extra;
            }
        }
        return got;
    }

private:
    CSAES *myCodec;
    const char *myOperation;
    const uint8_t *myTrailer;
    int32_t myTrailerLeft;
    bool myExhausted = false;
};

/* Passes decoded bytes on, always holding back the last check-size bytes. */
class CSAES::Emitter {
public:
    explicit Emitter(CSAES *codec) : myCodec(codec) {}

    /* length is at most one block. */
    bool emit(const uint8_t *data, int32_t length) {
        // myHeld holds the check size plus one block; this suffices because at most
        // CSAES_CHECK_SIZE bytes stay held between calls.
        memcpy(myHeld + myHeldLength, data, size_t(length));
        myHeldLength += length;
        if (myHeldLength <= CSAES_CHECK_SIZE)
            return true;
        // With 4 bytes held and a 16-byte block added, 20 are held: 16 are written and the last 4
        // stay back.
        int32_t pass = myHeldLength - CSAES_CHECK_SIZE;
        if (!myCodec->writeAll(DECODE, myHeld, pass))
            return false;
        memmove(myHeld, myHeld + pass, CSAES_CHECK_SIZE);
        myHeldLength = CSAES_CHECK_SIZE;
        return true;
    }

    /* True when exactly the expected check bytes were held back. */
    bool checkMatches(const uint8_t *expected) const {
        // Fewer than four bytes held means the decoded stream was too short to carry check data.
        if (myHeldLength != CSAES_CHECK_SIZE)
            return false;
        uint8_t diff = 0;
        // Differences are ORed over all four bytes instead of returning at the first mismatch.
        for (int32_t i = 0; i < CSAES_CHECK_SIZE; i++)
            diff |= uint8_t(myHeld[i] ^ expected[i]);
        return diff == 0;
    }

private:
    CSAES *myCodec;
    uint8_t myHeld[CSAES_CHECK_SIZE + CSAES_BLOCK_SIZE];
    int32_t myHeldLength = 0;
};

// The base callbacks supply no input and accept no output; subclasses override them to connect a
// source and a sink.
int32_t CSAES::read(uint8_t *, int32_t, int32_t *) {
    return 0;
}

int32_t CSAES::write(const uint8_t *, int32_t, int32_t *) {
    return 0;
}

bool CSAES::setError(const char *operation, int32_t code) {
    const char *text = nullptr;
    // Sized so that the "AES decode error- " prefix plus the OS text still fit within errorText.
    char osText[CSAES_ERROR_TEXT_SIZE - sizeof("AES decode error- ")];
    switch (code) {
    case CSAES_ERR_VERSION:
        text = "require version 1.x encoding";
        break;
    case CSAES_ERR_TOO_SHORT:
        text = "minimum encrypted message length is 18 bytes";
        break;
    case CSAES_ERR_SHORT_WRITE:
        text = "too few bytes written on output";
        break;
    case CSAES_ERR_CORRUPT:
        text = "curruption detected"; /* clients match this text as it stands */
        break;
    case CSAES_ERR_KEY:
        text = "invalid key";
        break;
    case CSAES_ERR_MEMORY:
        text = "insufficient memory";
        break;
    default:
        CSException::osErrorText(code, osText, sizeof(osText));
        text = osText;
    }
    // Returns false so callers can return setError(...) directly as their own failure.
    errorCode = code;
    snprintf(errorText, sizeof(errorText), "AES %s error- %s", operation, text);
    return false;
}

void CSAES::throwError() const {
    // The codec's own negative codes are moved further down: CSAES_ERR_CORRUPT (-4) becomes
    // -25104, while a positive errno passes unchanged.
    int32_t code = errorCode < 0 ? errorCode - CSAES_EXCEPTION_OFFSET : errorCode;
    CSException::throwException(CS_CONTEXT, code, errorText);
}

bool CSAES::writeAll(const char *operation, const uint8_t *data, int32_t length) {
    int32_t err = 0;
    int32_t written = write(data, length, &err);
    if (written < 0)
        return setError(operation, err);
    // A write that accepts fewer bytes than given is a failure; with CSAESBuffer, this is how an
    // output area that is too small shows up.
    if (written < length)
        return setError(operation, CSAES_ERR_SHORT_WRITE);
    return true;
}

bool CSAES::encode(const uint8_t *key) {
    // Clears any earlier error, so one object can run several operations in turn.
    errorCode = 0;
    errorText[0] = 0;
    CSAESKeySchedule ks;
    if (!expandEncryptKey(key, &ks))
        return setError(ENCODE, CSAES_ERR_KEY);
    uint8_t random[CSAES_BLOCK_SIZE];
    // R serves as the header block, the first chaining mask and, through its first four bytes, the
    // check data.
    if (int err = randomBytes(random, sizeof(random)))
        return setError(ENCODE, err);
    Chunker input(this, ENCODE, random, CSAES_CHECK_SIZE);
    uint8_t chunk[CSAES_BLOCK_SIZE];
    int32_t n = input.fill(chunk, CSAES_BLOCK_SIZE);
    if (n < 0)
        return false;
    // n includes the check bytes, so only inputs of up to 11 bytes take the short path: 11 bytes
    // give n = 15, while 12 bytes fill a whole block and are chained.
    if (n < CSAES_BLOCK_SIZE)
        return encodeShort(&ks, random, chunk, n);
    return encodeChained(&ks, random, &input, chunk);
}

/*
 * A message of n < 16 bytes: W = R[n..15] || M is encrypted to Y; the header
 * block hides R[0..n-1] and Y's first 16-n bytes, the body Y's last n bytes
 * masked with R[0..n-1].
 */
bool CSAES::encodeShort(const CSAESKeySchedule *ks, const uint8_t *random, const uint8_t *chunk, int32_t n) {
    uint8_t y[CSAES_BLOCK_SIZE];
    memcpy(y, random + n, size_t(CSAES_BLOCK_SIZE - n));
    memcpy(y + CSAES_BLOCK_SIZE - n, chunk, size_t(n));
    encryptBlock(y, y, ks);

    // The output is 2 + 16 + n bytes, which is the input length plus CSAES_OVERHEAD.
    uint8_t out[CSAES_HEADER_SIZE + CSAES_BLOCK_SIZE];
    out[0] = CSAES_VERSION;
    out[1] = 0;
    uint8_t *header = out + 2;
    memcpy(header, random, size_t(n));
    memcpy(header + n, y, size_t(CSAES_BLOCK_SIZE - n));
    encryptBlock(header, header, ks);
    // Y's last n bytes are masked with R's first n; decodeShort removes the mask using the copy of
    // those bytes hidden in the header.
    for (int32_t i = 0; i < n; i++)
        out[CSAES_HEADER_SIZE + i] = y[CSAES_BLOCK_SIZE - n + i] ^ random[i];
    return writeAll(ENCODE, out, CSAES_HEADER_SIZE + n);
}

/*
 * Block i of the body is E(Mi) ^ Xi with X1 = R and Xi+1 = Xi ^ Mi. A last
 * partial chunk of q bytes is stolen into the final full block.
 */
bool CSAES::encodeChained(const CSAESKeySchedule *ks, const uint8_t *random, Chunker *input, uint8_t *u) {
    // Version, reserved zero and E(R); R is also the first mask X1.
    uint8_t header[CSAES_HEADER_SIZE] = {CSAES_VERSION, 0};
    encryptBlock(random, header + 2, ks);
    if (!writeAll(ENCODE, header, CSAES_HEADER_SIZE))
        return false;
    uint8_t x[CSAES_BLOCK_SIZE];
    memcpy(x, random, sizeof(x));
    for (;;) {
        uint8_t next[CSAES_BLOCK_SIZE];
        // One block of look-ahead: the next fill decides whether u is the last block and whether
        // stealing is needed.
        int32_t q = input->fill(next, CSAES_BLOCK_SIZE);
        if (q < 0)
            return false;
        uint8_t y[CSAES_BLOCK_SIZE];
        encryptBlock(u, y, ks);
        // Ciphertext stealing: the q final bytes, masked with the next mask x ^ u, replace the
        // first q bytes of E(u), and the mixed block is encrypted whole; then the first q bytes of
        // E(u) ^ x follow. A 21-byte stream thus gives 16 + 5 body bytes.
        if (q > 0 && q < CSAES_BLOCK_SIZE) {
            uint8_t z[CSAES_BLOCK_SIZE];
            memcpy(z + q, y + q, size_t(CSAES_BLOCK_SIZE - q));
            for (int32_t i = 0; i < q; i++)
                z[i] = next[i] ^ x[i] ^ u[i];
            encryptBlock(z, z, ks);
            if (!writeAll(ENCODE, z, CSAES_BLOCK_SIZE))
                return false;
            xorInto(y, x, q);
            return writeAll(ENCODE, y, q);
        }
        xorInto(y, x, CSAES_BLOCK_SIZE);
        if (!writeAll(ENCODE, y, CSAES_BLOCK_SIZE))
            return false;
        // q = 0 means u was the last block and the stream length was a multiple of 16.
        if (q == 0)
            return true;
        // Advances the mask: X(i+1) = X(i) ^ M(i).
        xorInto(x, u, CSAES_BLOCK_SIZE);
        memcpy(u, next, CSAES_BLOCK_SIZE);
    }
}

bool CSAES::decode(const uint8_t *key) {
    errorCode = 0;
    errorText[0] = 0;
    CSAESKeySchedule ks;
    // The decryption schedule serves both the header block and the body.
    if (!expandDecryptKey(key, &ks))
        return setError(DECODE, CSAES_ERR_KEY);
    Chunker input(this, DECODE, nullptr, 0);
    uint8_t header[CSAES_HEADER_SIZE];
    int32_t got = input.fill(header, CSAES_HEADER_SIZE);
    if (got < 0)
        return false;
    // Fewer than 18 bytes cannot hold the version byte, the reserved byte and the header block.
    if (got < CSAES_HEADER_SIZE)
        return setError(DECODE, CSAES_ERR_TOO_SHORT);
    // Only the version byte is checked; the reserved byte is ignored.
    if (header[0] != CSAES_VERSION)
        return setError(DECODE, CSAES_ERR_VERSION);
    uint8_t h[CSAES_BLOCK_SIZE];
    // h is R, or for a short message R's first n bytes followed by part of Y; since n is at least
    // 4 on encode, both begin with the check bytes.
    decryptBlock(header + 2, h, &ks);

    uint8_t chunk[CSAES_BLOCK_SIZE];
    int32_t r = input.fill(chunk, CSAES_BLOCK_SIZE);
    if (r < 0)
        return false;
    Emitter out(this);
    // A body shorter than one block can only come from encodeShort.
    bool done = r < CSAES_BLOCK_SIZE ? decodeShort(&ks, h, chunk, r, &out)
                                     : decodeChained(&ks, h, &input, chunk, &out);
    if (!done)
        return false;
    // A wrong key or damaged data makes the held-back bytes differ from R's first four; output
    // already written stays written.
    if (!out.checkMatches(h))
        return setError(DECODE, CSAES_ERR_CORRUPT);
    return true;
}

bool CSAES::decodeShort(const CSAESKeySchedule *ks, const uint8_t *head, const uint8_t *chunk, int32_t r,
                        Emitter *out) {
    // Rebuilds Y in b[r..r+16): the header supplies its first 16-r bytes, and the body XORed with
    // R's first r bytes from h supplies its last r. Decrypting Y leaves the original chunk, check
    // bytes last, in b[16..16+r).
    uint8_t b[2 * CSAES_BLOCK_SIZE];
    memcpy(b, head, CSAES_BLOCK_SIZE);
    memcpy(b + CSAES_BLOCK_SIZE, chunk, size_t(r));
    xorInto(b + CSAES_BLOCK_SIZE, b, r);
    decryptBlock(b + r, b + r, ks);
    return out->emit(b + CSAES_BLOCK_SIZE, r);
}

bool CSAES::decodeChained(const CSAESKeySchedule *ks, const uint8_t *head, Chunker *input, uint8_t *u,
                          Emitter *out) {
    uint8_t x[CSAES_BLOCK_SIZE];
    memcpy(x, head, sizeof(x));
    for (;;) {
        uint8_t next[CSAES_BLOCK_SIZE];
        int32_t q = input->fill(next, CSAES_BLOCK_SIZE);
        if (q < 0)
            return false;
        uint8_t p[CSAES_BLOCK_SIZE];
        // Stolen tail: decrypting u gives the masked tail in its first q bytes and the rest of
        // E(M) after them. next ^ x restores E(M)'s first q bytes, and decrypting that gives M;
        // XORing M and x off the mixed bytes then gives the tail.
        if (q > 0 && q < CSAES_BLOCK_SIZE) {
            uint8_t z[CSAES_BLOCK_SIZE];
            decryptBlock(u, z, ks);
            memcpy(p, z, sizeof(p));
            for (int32_t i = 0; i < q; i++)
                p[i] = next[i] ^ x[i];
            decryptBlock(p, p, ks);
            if (!out->emit(p, CSAES_BLOCK_SIZE))
                return false;
            xorInto(z, p, q);
            xorInto(z, x, q);
            return out->emit(z, q);
        }
        // Unmask with X(i) and decrypt to get M(i); then X(i+1) = X(i) ^ M(i), as on encode.
        memcpy(p, u, sizeof(p));
        xorInto(p, x, CSAES_BLOCK_SIZE);
        decryptBlock(p, p, ks);
        if (!out->emit(p, CSAES_BLOCK_SIZE))
            return false;
        if (q == 0)
            return true;
        xorInto(x, p, CSAES_BLOCK_SIZE);
        memcpy(u, next, CSAES_BLOCK_SIZE);
    }
}

/* ---- On memory ---- */

int32_t CSAESBuffer::read(uint8_t *buffer, int32_t length, int32_t *) {
    // Hands out the caller's input in order; a short count or 0 at the end tells Chunker that
    // input is exhausted.
    int32_t left = inLength - inPosition;
    int32_t count = left < length ? left : length;
    if (count <= 0)
        return 0;
    memcpy(buffer, inData + inPosition, size_t(count));
    inPosition += count;
    return count;
}

int32_t CSAESBuffer::write(const uint8_t *buffer, int32_t length, int32_t *) {
    // Copies only what fits and returns that count, so writeAll turns a lack of room into
    // CSAES_ERR_SHORT_WRITE.
    int32_t room = outCapacity - outPosition;
    int32_t count = room < length ? room : length;
    if (count <= 0)
        return 0;
    memcpy(outData + outPosition, buffer, size_t(count));
    outPosition += count;
    return count;
}

namespace {
// Returns the codec so the operation can be called in the same expression.
CSAESBuffer *setUp(CSAESBuffer *codec, const void *in, int32_t inLength, void *out, int32_t outCapacity) {
    codec->inData = static_cast<const uint8_t *>(in);
    codec->inLength = inLength;
    codec->outData = static_cast<uint8_t *>(out);
    codec->outCapacity = outCapacity;
    return codec;
}
} // namespace

int32_t CSAESBuffer::encodeBuffer(const uint8_t *key, const void *in, int32_t inLength, void *out,
                                  int32_t outCapacity) {
    // Needs outCapacity of at least inLength + CSAES_OVERHEAD; the codec lives on the stack and
    // keeps no pointer after returning.
    enter_();
    CSAESBuffer codec;
    if (!setUp(&codec, in, inLength, out, outCapacity)->encode(key))
        codec.throwError();
    return codec.outPosition;
}

int32_t CSAESBuffer::decodeBuffer(const uint8_t *key, const void *in, int32_t inLength, void *out,
                                  int32_t outCapacity) {
    // On failure, partial plaintext may already be in out when the error is thrown.
    enter_();
    CSAESBuffer codec;
    if (!setUp(&codec, in, inLength, out, outCapacity)->decode(key))
        codec.throwError();
    return codec.outPosition;
}
