/*
 * Parses bounded decimal numbers and formats byte counts in decimal units with three significant
 * digits, writing into caller-owned buffers.
 */
#include "MCText.h"

#include "CSString.h"

#include <cstdio>

bool mc_parse_decimal(const char *text, uint64_t max, uint64_t *value) {
    uint64_t number;
    if (!text || !cs_parse_uint64(text, &number) || number > max)
        return false;
    *value = number;
    return true;
}

void mc_format_bytes(char *buffer, size_t size, uint64_t bytes) {
    static const char *const UNITS[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    constexpr double STEP = 1000.0;
    if (bytes < 1000) {
        snprintf(buffer, size, "%u B", (unsigned)bytes);
        return;
    }
    double value = (double)bytes / STEP;
    size_t unit = 0;
    // The threshold sits just below the rounding boundary, so 999960 bytes gives 999.96, which
    // moves on to 0.99996 and prints "1.00 MB" rather than "1000 KB".
    while (value >= 999.95 && unit + 1 < sizeof(UNITS) / sizeof(UNITS[0])) {
        value /= STEP;
        unit++;
    }
    const char *format = value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s";
    snprintf(buffer, size, format, value, UNITS[unit]);
}
