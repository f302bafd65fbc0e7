/*
 * Small text helpers of the client library: strict decimal numbers (what the
 * client accepts from its user and from reply headers) and the byte-count
 * format of its messages. Plain functions on caller-owned buffers; thread-safe.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Characters of mc_format_bytes' text, terminator included. */
constexpr size_t MC_BYTES_TEXT_SIZE = 24;

/* Digits only (at least one), at most `max`; false otherwise. */
bool mc_parse_decimal(const char *text, uint64_t max, uint64_t *value);
/* "999 B", "1.5 KB", "12.3 MB", "1.07 GB" ... (decimal units, three significant digits). */
void mc_format_bytes(char *buffer, size_t size, uint64_t bytes);
