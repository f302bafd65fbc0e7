#include "MCText.h"

#include <cstdio>
#include <cstring>

bool mc_parse_decimal(const char *text, uint64_t max, uint64_t *value) {
    return text && mc_parse_decimal(text, strlen(text), max, value);
}

bool mc_parse_decimal(const char *text, size_t length, uint64_t max, uint64_t *value) {
    if (length == 0)
        return false;
    uint64_t result = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        uint64_t digit = (uint64_t)(text[i] - '0');
        if (result > (max - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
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
    while (value >= 999.95 && unit + 1 < sizeof(UNITS) / sizeof(UNITS[0])) {
        value /= STEP;
        unit++;
    }
    const char *format = value < 9.995 ? "%.2f %s" : value < 99.95 ? "%.1f %s" : "%.0f %s";
    snprintf(buffer, size, format, value, UNITS[unit]);
}
