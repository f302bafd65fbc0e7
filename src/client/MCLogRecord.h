/*
 * The log record a client appends to a file of its space (a PUT with
 * "Seek-Pos: EOF"). Little-endian layout:
 *
 *     offset 0   4 bytes  magic FA 01 AB 02
 *     offset 4   2 bytes  checksum of the content
 *     offset 6   4 bytes  payload length L
 *     offset 10  L + 32   content: the payload, then 32 trailing bytes
 *
 * The server checks the checksum over the L + 32 content bytes and appends
 * the whole record. This library fills the 32 trailing bytes with the MD5
 * digest text of the payload, so a reader of the log can check each payload.
 *
 * Ownership: build() writes into a buffer the caller owns.
 * Thread-safety: plain functions; safe from any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

class MCLogRecord {
public:
    static constexpr uint8_t MAGIC[4] = {0xFA, 0x01, 0xAB, 0x02};
    static constexpr uint32_t HEADER_SIZE = 10;  /* bytes before the content */
    static constexpr uint32_t TRAILER_SIZE = 32; /* checksummed bytes after the payload */
    /* Largest payload the library builds (bytes): a record is one request body held in memory. */
    static constexpr uint32_t MAX_PAYLOAD = 1024 * 1024;

    /* Bytes of the record of an `payloadLength`-byte payload. */
    static uint32_t recordSize(uint32_t payloadLength) { return HEADER_SIZE + payloadLength + TRAILER_SIZE; }
    /*
     * The record checksum: h = (h << 4) + byte; when the top nibble g of h is
     * set, h ^= (g as a signed 32-bit value shifted right arithmetically by 24)
     * ^ g; the result is ((h >> 16) ^ h) & 0xFFFF.
     */
    static uint16_t checksum(const uint8_t *data, size_t length);
    /* Writes the record of `payload` into `record` (recordSize bytes). */
    static void build(const uint8_t *payload, uint32_t length, uint8_t *record);
};
