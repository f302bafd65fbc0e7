/*
 * Builds an appended log record in a buffer the caller owns. The payload is copied behind the
 * 10-byte header and its MD5 digest text is written after it as the trailer. The magic, checksum
 * and length are written last, because the checksum covers the payload and trailer together.
 */
#include "MCLogRecord.h"

#include "CSMD5.h"

#include <cstring>

namespace {

constexpr uint32_t TOP_NIBBLE = 0xF0000000;
constexpr int FOLD_SHIFT = 24; /* bits the top nibble is folded down by */

void putLittleEndian(uint8_t *out, uint32_t value, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++)
        out[i] = (uint8_t)(value >> (8 * i));
}

} // namespace

uint16_t MCLogRecord::checksum(const uint8_t *data, size_t length) {
    uint32_t h = 0;
    for (size_t i = 0; i < length; i++) {
        h = (h << 4) + data[i];
        uint32_t g = h & TOP_NIBBLE;
        if (g) {
            /* The fold shifts arithmetically: a set bit 31 fills the top bits with ones. */
            uint32_t folded = (uint32_t)((int32_t)g >> FOLD_SHIFT);
            h = h ^ folded ^ g;
        }
    }
    // The 32-bit state is folded to 16 bits by XOR of its halves; an empty input gives 0.
    return (uint16_t)(((h >> 16) ^ h) & 0xFFFF);
}

void MCLogRecord::build(const uint8_t *payload, uint32_t length, uint8_t *record) {
    uint8_t *content = record + HEADER_SIZE;
    if (length)
        memcpy(content, payload, length);
    MD5Context context;
    md5Init(&context);
    if (length)
        md5Update(&context, payload, length);
    md5Final(&context);
    memcpy(content + length, context.digestText, TRAILER_SIZE);
    memcpy(record, MAGIC, sizeof(MAGIC));
    // The checksum spans length + 32 bytes, so a 0-byte payload is still checked over its 32-byte
    // trailer.
    putLittleEndian(record + 4, checksum(content, length + TRAILER_SIZE), 2);
    putLittleEndian(record + 6, length, 4);
}
