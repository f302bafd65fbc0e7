/*
 * Computes an MD5 digest step by step: md5Init sets the starting state, md5Update feeds bytes, and
 * md5Final pads, appends the bit length and fills in the 16-byte digest and its upper-case hex
 * text. md5Blocks compresses whole 64-byte blocks straight from the caller's data. Only a trailing
 * partial block is copied into the context buffer. How full that buffer is comes from the bit
 * count, which is held as two 32-bit halves with the low half first. Calls go init, any number of
 * updates, then final.
 */
#include "CSMD5.h"

#include <cstring>

namespace {

// On little-endian hosts memcpy yields the little-endian word directly and avoids a misaligned
// load; other hosts assemble it byte by byte.
inline uint32_t load32le(const uint8_t *p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
#else
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
#endif
}

// Storing byte by byte gives the same result on any host byte order and alignment.
inline void store32le(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Every step passes a shift between 4 and 23, so neither shift is by 0 or 32, which would be
// undefined.
inline uint32_t rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

/*
 * The round functions are written so that the part not depending on b (the
 * word just computed) can start early: G as (~d & c) + (d & b), whose terms
 * never share a bit, and message word plus constant added before b is known.
 */
#define MD5_F(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// The caller passes the four words in rotated order from step to step, so no values need to be
// moved between steps.
#define MD5_STEP(f, a, b, c, d, x, t, s)                                                                     \
    a += (x) + (t) + f(b, c, d);                                                                             \
    a = rotl(a, s) + (b)

// Because the two terms never share a bit, their sum equals (d & b) | (~d & c).
#define MD5_STEP_G(a, b, c, d, x, t, s)                                                                      \
    a += (x) + (t) + (~(d) & (c));                                                                           \
    a += (d) & (b);                                                                                          \
    a = rotl(a, s) + (b)

/* Compresses count whole blocks into state. */
void md5Blocks(uint32_t *state, const uint8_t *data, size_t count) {
    // The state is kept in locals across all the blocks and written back once, after the last one.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count; count--, data += MD5_BLOCK_SIZE) {
        uint32_t x[16];
        for (int i = 0; i < 16; i++)
            x[i] = load32le(data + 4 * i);
        // These are kept for the feed-forward at the end of the block.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round two takes the message words starting at 1 and stepping by 5 modulo 16: 1, 6, 11,
        // 0, 5, and so on.
        MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round three starts at word 5 and steps by 3 modulo 16: 5, 8, 11, 14, 1, and so on.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round four starts at word 0 and steps by 7 modulo 16: 0, 7, 14, 5, 12, and so on.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adds the block's starting state, modulo 2^32, to the result of the 64 steps.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

/* Bytes of the current partial block, from the bit count. */
inline uint32_t bufferedBytes(const MD5Context *context) {
    // The high half of the count never matters here, because 2^32 bits is a whole number of
    // 512-bit blocks. After 100 bytes, for example, the count is 800 bits, 800 >> 3 is 100, and
    // 100 % 64 gives 36 bytes buffered.
    return (context->bitCount[0] >> 3) % MD5_BLOCK_SIZE;
}

} // namespace

void md5Init(MD5Context *context) {
    context->bitCount[0] = 0;
    context->bitCount[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void md5Update(MD5Context *context, const void *data, uint32_t length) {
    if (length == 0)
        return;
    const auto *in = static_cast<const uint8_t *>(data);
    uint32_t used = bufferedBytes(context);
    // The count is summed in 64 bits, so a carry out of the low half reaches the high half.
    // Shifting length in 64 bits also keeps the top bits of lengths of 512 MiB or more.
    uint64_t bits = ((uint64_t(context->bitCount[1]) << 32) | context->bitCount[0]) + (uint64_t(length) << 3);
    context->bitCount[0] = uint32_t(bits);
    context->bitCount[1] = uint32_t(bits >> 32);

    if (used) {
        uint32_t take = MD5_BLOCK_SIZE - used;
        // Too few bytes to complete the block: they are appended to the buffer and nothing is
        // compressed.
        if (length < take) {
            memcpy(context->buffer + used, in, length);
            return;
        }
        memcpy(context->buffer + used, in, take);
        md5Blocks(context->state, context->buffer, 1);
        in += take;
        length -= take;
    }
    size_t blocks = length / MD5_BLOCK_SIZE;
    if (blocks)
        md5Blocks(context->state, in, blocks);
    // The 0 to 63 leftover bytes go to the start of the buffer, which is empty at this point.
    if (uint32_t rest = length % MD5_BLOCK_SIZE)
        memcpy(context->buffer, in + blocks * MD5_BLOCK_SIZE, rest);
}

void md5Final(MD5Context *context) {
    static const uint8_t padding[MD5_BLOCK_SIZE] = {0x80};
    uint8_t lengthBytes[8];
    // The length is captured before padding, because the padding updates change bitCount.
    store32le(lengthBytes, context->bitCount[0]);
    store32le(lengthBytes + 4, context->bitCount[1]);
    /* Pad to 56 bytes modulo 64, leaving room for the length. */
    uint32_t used = bufferedBytes(context);
    // With 36 bytes buffered, 20 bytes of padding reach 56. With 60 bytes buffered, 60 bytes reach
    // 120, which is 64 + 56. At 56 buffered the padding is 64 bytes, the full table: 0x80 followed
    // by zeros.
    uint32_t padLength = used < 56 ? 56 - used : 120 - used;
    md5Update(context, padding, padLength);
    // The 8 length bytes end exactly on a block boundary, so the last block is compressed and the
    // state is final.
    md5Update(context, lengthBytes, sizeof(lengthBytes));

    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < 4; i++)
        store32le(context->digest + 4 * i, context->state[i]);
    // Each byte becomes two upper-case hex digits, high nibble first. digestText needs room for 2
    // * MD5_DIGEST_SIZE digits plus the terminator.
    for (uint32_t i = 0; i < MD5_DIGEST_SIZE; i++) {
        context->digestText[2 * i] = hex[context->digest[i] >> 4];
        context->digestText[2 * i + 1] = hex[context->digest[i] & 0xf];
    }
    context->digestText[2 * MD5_DIGEST_SIZE] = 0;
}
