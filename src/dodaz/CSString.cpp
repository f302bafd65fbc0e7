/*
 * Implements reference-counted byte strings, a growable builder and helpers for zero-terminated
 * text. A CSString made by allocate() keeps its characters in the same malloc block, right behind
 * the object, and myInlineSize records that room. A string made by newString(CSStringBuffer*)
 * instead owns the block taken from the buffer, with myInlineSize left at 0; the destructor frees
 * only such separate blocks. Searching, slicing and concatenation return new strings built through
 * clone(), which zero-fills any room past the copied bytes. CSStringBuffer grows its malloc block
 * by at least its growth step and adds a terminator only in getBuffer(true) or take().
 */
#include "CSString.h"
#include "CSException.h"
#include "CSMemory.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <new>

namespace {
// The cast to unsigned char keeps bytes above 127 out of the negative range, for which toupper is
// undefined.
inline int upper(int c) {
    return toupper((unsigned char)c);
}
} // namespace

CSString::~CSString() {
    // Inline characters share the object's block and are freed with it, so only a separate block
    // needs its own free.
    if (!isInline())
        free(myData);
}

// Placement form used by allocate(): it reserves extra bytes after the object, so inlineData()
// (this + 1) points into the same block.
void *CSString::operator new(size_t size, size_t extra, const std::nothrow_t &) noexcept {
    return malloc(size + extra);
}

void *CSString::operator new(size_t size, const std::nothrow_t &) noexcept {
    return malloc(size);
}

// Runs if a constructor throws inside the matching placement new-expression, so the block is not
// leaked.
void CSString::operator delete(void *block, size_t, const std::nothrow_t &) noexcept {
    free(block);
}

void CSString::operator delete(void *block, const std::nothrow_t &) noexcept {
    free(block);
}

void CSString::operator delete(void *block) noexcept {
    free(block);
}

CSString *CSString::allocate(uint32_t length) {
    // One byte beyond the length is room for the terminator, so length 3 asks for 4 inline bytes.
    size_t room = (size_t)length + 1;
    CSString *s = new (room, std::nothrow) CSString();
    if (!s)
        CSException::throwOSError("CSString::newString", __FILE__, __LINE__, ENOMEM);
    s->myData = s->inlineData();
    // Zero-filling terminates the string at every length and lets clone() pad a short copy with
    // zeros.
    memset(s->myData, 0, room);
    s->myInlineSize = (uint32_t)room;
    s->myLength = length;
    return s;
}

CSString *CSString::newString(const char *text) {
    CSASSERT(text != nullptr);
    return newString(text, (uint32_t)strlen(text));
}

CSString *CSString::newString(const char *data, uint32_t length) {
    CSString *s = allocate(length);
    if (length)
        memcpy(s->myData, data, length);
    return s;
}

CSString *CSString::newString(CSStringBuffer *buffer) {
    uint32_t length = buffer->length();
    CSString *s = new (std::nothrow) CSString();
    if (!s)
        CSException::throwOSError("CSString::newString", __FILE__, __LINE__, ENOMEM);
    try {
        // take() hands over a terminated block. myInlineSize stays 0, so the destructor frees it
        // as a separate block. If take() throws, the half-built string is deleted before the
        // exception goes on.
        s->myData = buffer->take();
    } catch (...) {
        delete s;
        throw;
    }
    s->myLength = length;
    return s;
}

int32_t CSString::compareKey(CSObject *key) {
    // The static_cast requires key to be a CSString. The comparison ignores case, like hashKey().
    return compare(static_cast<CSString *>(key)->myData);
}

uint32_t CSString::hashKey() {
    // Each byte is uppercased before mixing, so strings that compare equal under compare() also
    // hash alike. Shifting by four bits per byte and folding the top four bits back into lower
    // ones keeps early bytes from dropping off the top on long strings.
    uint32_t h = 0;
    for (uint32_t i = 0; i < myLength; i++) {
        h = (h << 4) + upperAt(i);
        uint32_t g = h & 0xF0000000u;
        if (g)
            h = h ^ (g >> 24) ^ g;
    }
    return h;
}

uint32_t CSString::upperAt(uint32_t i) const {
    // Positions past the end read as 0, like getAt().
    return i < myLength ? (uint32_t)upper((unsigned char)myData[i]) : 0;
}

int32_t CSString::compare(const char *text, uint32_t count) const {
    // A null on either side counts as equal.
    if (!myData || !text)
        return 0;
    const unsigned char *a = (const unsigned char *)myData;
    const unsigned char *b = (const unsigned char *)text;
    // Stops at either terminator or when count runs out. With count 2, "abc" against "ABD" gives
    // 0; with the default count it gives 'C' - 'D' = -1.
    while (*a && *b && count) {
        int d = upper(*a) - upper(*b);
        if (d)
            return d;
        a++;
        b++;
        count--;
    }
    // When the loop ended at a terminator, the difference of the current bytes orders the shorter
    // string first, because the terminator is 0.
    if (!count)
        return 0;
    return upper(*a) - upper(*b);
}

bool CSString::startsWith(uint32_t i, const char *text) const {
    if (i > myLength)
        i = myLength;
    size_t n = strlen(text);
    // Comparing n with the bytes left keeps memcmp inside the string. Unlike compare(), this match
    // is case-sensitive.
    return n <= myLength - i && memcmp(myData + i, text, n) == 0;
}

void CSString::setLength(uint32_t n) {
    // Inline room holds myInlineSize - 1 characters plus the terminator. A length that reaches
    // myInlineSize moves the characters to a block of their own, copying the old terminator with
    // them; a shorter inline length only moves the terminator.
    if (isInline() && n >= myInlineSize) {
        char *own = static_cast<char *>(malloc((size_t)n + 1));
        if (!own)
            CSException::throwOSError(CS_CONTEXT, ENOMEM);
        memcpy(own, myData, (size_t)myLength + 1);
        myData = own;
    } else if (!isInline()) {
        // A separate block is resized to n + 1 bytes, whether the string grows or shrinks.
        cs_realloc(&myData, (size_t)n + 1);
    }
    // Writing the terminator at n cuts a shortened string.
    myData[n] = 0;
    myLength = n;
}

bool CSString::equals(const char *text) const {
    size_t n = strlen(text);
    return n == myLength && memcmp(myData, text, n) == 0;
}

CSString *CSString::clone(uint32_t start, uint32_t n) const {
    // start is clamped to the length and the copy to the bytes left, but the new string still has
    // length n. So clone(3, 5) of "abcd" gives "d" followed by four zero bytes.
    if (start > myLength)
        start = myLength;
    CSString *s = allocate(n);
    uint32_t copy = myLength - start < n ? myLength - start : n;
    if (copy)
        memcpy(s->myData, myData + start, copy);
    return s;
}

CSString *CSString::concat(const char *text) const {
    size_t n = strlen(text);
    // clone() makes room for both parts and copies this string. The text then fills the zeroed
    // tail, whose terminator allocate() has already placed.
    CSString *s = clone(0, myLength + (uint32_t)n);
    memcpy(s->myData + myLength, text, n);
    return s;
}

CSString *CSString::toUpper() const {
    CSString *s = clone();
    for (uint32_t i = 0; i < myLength; i++)
        s->myData[i] = (char)upperAt(i);
    return s;
}

uint32_t CSString::locate(uint32_t start, char b) const {
    // A start past the end is returned unchanged, not as the length.
    if (start > myLength)
        return start;
    const void *p = memchr(myData + start, b, myLength - start);
    // A miss gives the length.
    return p ? (uint32_t)((const char *)p - myData) : myLength;
}

uint32_t CSString::locate(uint32_t start, const char *text) const {
    if (start > myLength)
        return start;
    // Tries every position from start, each one with a case-sensitive prefix check through
    // startsWith().
    for (uint32_t i = start; i < myLength; i++) {
        if (startsWith(i, text))
            return i;
    }
    return myLength;
}

int64_t CSString::locate(const char *text, int32_t count) const {
    int64_t n = (int64_t)strlen(text);
    // The forward search steps one byte past each hit, so overlapping matches count: the second
    // "aa" in "aaa" is at 1.
    if (count > 0) {
        uint32_t pos = 0;
        for (;;) {
            pos = locate(pos, text);
            // Running out of matches going forward gives the length, not -1.
            if (pos >= myLength)
                return myLength;
            if (--count == 0)
                return pos;
            pos++;
        }
    }
    if (count == 0)
        return myLength;
    // The backward search tries positions from the last place the text fits down to 0. Each hit
    // raises count toward 0, so count -1 returns the last occurrence. A text longer than the
    // string starts below 0 and gives -1 at once.
    for (int64_t pos = (int64_t)myLength - n; pos >= 0; pos--) {
        if (startsWith((uint32_t)pos, text) && ++count == 0)
            return pos;
    }
    return -1;
}

uint32_t CSString::skip(uint32_t start, char b) const {
    // Returns the first position at or after start whose byte is not b, or the length when the run
    // reaches the end.
    if (start > myLength)
        return start;
    while (start < myLength && myData[start] == b)
        start++;
    return start;
}

CSString *CSString::substr(uint32_t start) const {
    return clone(start, start < myLength ? myLength - start : 0);
}

CSString *CSString::left(const char *text, int32_t count) const {
    int64_t p = locate(text, count);
    // A backward miss gives an empty string. A forward miss gives the length, so the whole string
    // is copied.
    return p < 0 ? clone(0, 0) : clone(0, (uint32_t)p);
}

CSString *CSString::right(const char *text, int32_t count) {
    int64_t p = locate(text, count);
    // A backward miss returns this string itself with an added reference, while a forward miss
    // returns an empty string. Otherwise the result starts after the matched text: in "a/b/c",
    // right("/") is "b/c" and right("/", -1) is "c".
    if (p < 0) {
        retain();
        return this;
    }
    if ((uint32_t)p == myLength)
        return clone(0, 0);
    return substr((uint32_t)p + (uint32_t)strlen(text));
}

bool CSString::endsWith(const char *text) const {
    size_t n = strlen(text);
    if (n > myLength)
        return n == 0;
    // Tests the last n bytes with the same case-sensitive prefix check.
    return startsWith(myLength - (uint32_t)n, text);
}

CSStringBuffer::~CSStringBuffer() {
    free(myData);
}

void CSStringBuffer::grow(uint32_t bytes) {
    // Capacity counts data bytes only, so no terminator room is reserved here.
    cs_realloc(&myData, (size_t)myCapacity + bytes);
    myCapacity += bytes;
}

void CSStringBuffer::append(const char *text) {
    append(text, (uint32_t)strlen(text));
}

void CSStringBuffer::append(const char *data, uint32_t length) {
    // The buffer grows by the growth step, or by the whole length when that is larger. With growth
    // 20, appending 5 bytes to a full buffer adds 20 bytes of room.
    if (myLength + length > myCapacity)
        grow(length > myGrowth ? length : myGrowth);
    if (length)
        memcpy(myData + myLength, data, length);
    myLength += length;
}

void CSStringBuffer::append(char b) {
    // A growth step of 0 still grows by one byte, so the store below stays inside the block.
    if (myLength == myCapacity)
        grow(myGrowth ? myGrowth : 1);
    myData[myLength++] = b;
}

void CSStringBuffer::appendf(const char *format, ...) {
    // Output of up to 255 characters is formatted on the stack and appended. Longer output is
    // formatted a second time, straight into the buffer.
    char small[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the full length the output needs, even when it had to cut the text to fit
    // small.
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    // A formatting error appends nothing.
    if (n < 0)
        return;
    if ((size_t)n < sizeof(small)) {
        append(small, (uint32_t)n);
        return;
    }
    // The one extra byte of room holds the terminator that vsnprintf writes. myLength advances by
    // n only, so the terminator stays outside the data.
    if (myLength + (uint32_t)n + 1 > myCapacity)
        grow((uint32_t)n + 1 > myGrowth ? (uint32_t)n + 1 : myGrowth);
    // The first call used up the argument list, so it is started again before the second call.
    va_start(args, format);
    vsnprintf(myData + myLength, (size_t)n + 1, format, args);
    va_end(args);
    myLength += (uint32_t)n;
}

void CSStringBuffer::setLength(uint32_t n) {
    // Only a length past the capacity reallocates, to n + 1 bytes. A shorter length keeps the
    // block and its bytes.
    if (n > myCapacity) {
        cs_realloc(&myData, (size_t)n + 1);
        myCapacity = n + 1;
    }
    myLength = n;
}

char *CSStringBuffer::getBuffer(bool terminated) {
    if (terminated) {
        // A full buffer gains one byte, so the terminator lands inside the block without counting
        // in the length.
        if (myLength == myCapacity)
            grow(1);
        myData[myLength] = 0;
    }
    return myData;
}

void CSStringBuffer::swap(CSStringBuffer *other) {
    std::swap(myData, other->myData);
    std::swap(myCapacity, other->myCapacity);
    std::swap(myLength, other->myLength);
}

void CSStringBuffer::clear() {
    free(myData);
    myData = nullptr;
    myCapacity = 0;
    myLength = 0;
}

char *CSStringBuffer::take() {
    // Shrinks the block to exactly length + 1 bytes and terminates it. The buffer is then left
    // empty with no block, and the caller owns the returned data.
    cs_realloc(&myData, (size_t)myLength + 1);
    myData[myLength] = 0;
    char *data = myData;
    myData = nullptr;
    myCapacity = 0;
    myLength = 0;
    return data;
}

char *cs_strcat(char *dst, size_t size, const char *src) {
    // strnlen bounds the search to size, so an unterminated dst gives used == size and nothing is
    // written. Copying stops one byte short of size to keep room for the terminator. With size 8,
    // dst "abc" and src "defgh", the result is "abcdefg" and the return is dst + 7, ready for the
    // next call.
    size_t used = strnlen(dst, size);
    while (*src && used + 1 < size)
        dst[used++] = *src++;
    if (used < size)
        dst[used] = 0;
    return dst + used;
}

char *cs_strcat_int(char *dst, size_t size, int n) {
    char text[20];
    // Formats the number into a stack buffer, then appends it with the same bounded copy.
    snprintf(text, sizeof(text), "%d", n);
    return cs_strcat(dst, size, text);
}

char *cs_strcat_uint(char *dst, size_t size, uint32_t n) {
    char text[20];
    snprintf(text, sizeof(text), "%u", n);
    return cs_strcat(dst, size, text);
}

char *cs_strdup(const char *text) {
    // A null text gives null instead of a copy.
    if (!text)
        return nullptr;
    return cs_strdup(text, strlen(text));
}

char *cs_strdup(const char *text, size_t n) {
    if (!text)
        return nullptr;
    // At most n bytes are copied, fewer if a terminator comes first. cs_malloc allocates room for
    // the copy plus its own terminator.
    size_t length = strnlen(text, n);
    char *copy = static_cast<char *>(cs_malloc(length + 1));
    memcpy(copy, text, length);
    copy[length] = 0;
    return copy;
}

char *cs_strdup_int(int n) {
    char text[20];
    snprintf(text, sizeof(text), "%d", n);
    return cs_strdup(text);
}

void cs_strcpy_ellipsis(char *dst, const char *src, size_t n) {
    // Text that would not fit in the field together with its terminator is cut to
    // CS_ELLIPSIS_FIELD - 4 bytes, then closed by "..." and a terminator, which fills the field
    // exactly. So n = 60 gives 46 bytes plus 4, while n = 49 fits as 49 bytes and a terminator.
    if (n + 1 > CS_ELLIPSIS_FIELD) {
        memcpy(dst, src, CS_ELLIPSIS_FIELD - 4);
        memcpy(dst + CS_ELLIPSIS_FIELD - 4, "...", 4);
        return;
    }
    memcpy(dst, src, n);
    dst[n] = 0;
}

bool cs_is_prefix(const char *text, const char *whole) {
    // Compares until text ends, so an empty text is a prefix of anything. If whole ends first, its
    // terminator mismatches and the loop stops there.
    while (*text) {
        if (*text++ != *whole++)
            return false;
    }
    return true;
}

int32_t cs_str_to_int32(const char *text) {
    // Reading into long long first lets values beyond 32 bits be clamped instead of wrapped.
    long long value = strtoll(text, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return (int32_t)value;
}

bool cs_parse_uint64(const char *text, uint64_t *value) {
    // An empty text is not a number.
    if (!*text)
        return false;
    // *value is written only after every digit has passed, so a failure leaves it unchanged.
    uint64_t result = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        uint64_t digit = (uint64_t)(*p - '0');
        // The test runs before the multiply, so result never wraps.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

uint64_t cs_byte_size(const char *text, bool *invalid) {
    auto fail = [invalid]() -> uint64_t {
        if (invalid)
            *invalid = true;
        return 0;
    };
    // invalid may be null; the caller then sees only the 0.
    if (invalid)
        *invalid = false;
    while (isspace((unsigned char)*text))
        text++;
    // Only a digit or a point may start the number, which keeps strtod from accepting a sign,
    // "inf" or "nan".
    if (!isdigit((unsigned char)*text) && *text != '.')
        return fail();
    /* The number is decimal: strtod would read "0x10" as 16, where the "x" is a unit that does not exist. */
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return fail();
    char *end;
    double number = strtod(text, &end);
    // A negative number, or one too large for uint64_t, fails; this keeps the cast below in range.
    if (end == text || number < 0 || number >= 18446744073709551616.0)
        return fail();
    uint64_t value = (uint64_t)number;
    text = end;
    while (isspace((unsigned char)*text))
        text++;
    static const char units[] = "KMGTP";
    if (*text) {
        // upper() accepts the unit in either case. The unit's place in units decides how many
        // times value is multiplied by 1024: "3 G" runs K, M and G, giving 3 * 1024 * 1024 * 1024.
        const char *unit = strchr(units, upper(*text));
        if (!unit)
            return fail();
        for (const char *u = units; u <= unit; u++) {
            // Each step checks for overflow before it multiplies.
            if (value > UINT64_MAX / 1024)
                return fail();
            value *= 1024;
        }
        text++;
        // A "B" after the unit is optional, and only blanks may follow.
        if (upper(*text) == 'B')
            text++;
        while (isspace((unsigned char)*text))
            text++;
        if (*text)
            return fail();
    }
    return value;
}

size_t cs_hex_to_bin(void *dst, size_t dstSize, const char *hex, size_t hexLen) {
    // A character that is not a hex digit reads as 0.
    auto digit = [](char c) -> unsigned {
        if (c >= '0' && c <= '9')
            return (unsigned)(c - '0');
        if (c >= 'A' && c <= 'F')
            return (unsigned)(c - 'A' + 10);
        if (c >= 'a' && c <= 'f')
            return (unsigned)(c - 'a' + 10);
        return 0;
    };
    unsigned char *out = static_cast<unsigned char *>(dst);
    size_t written = 0;
    size_t i = 0;
    // An odd count of digits puts the first digit alone in the first byte, as if a 0 came before
    // it: "ABC" gives 0x0A, 0xBC.
    if (hexLen % 2 && written < dstSize) {
        out[written++] = (unsigned char)digit(hex[0]);
        i = 1;
    }
    // Stops once dstSize bytes are written; the return value tells how many were.
    for (; i + 1 < hexLen && written < dstSize; i += 2)
        out[written++] = (unsigned char)((digit(hex[i]) << 4) | digit(hex[i + 1]));
    return written;
}

void cs_bin_to_hex(char *dst, const void *src, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    const unsigned char *in = static_cast<const unsigned char *>(src);
    for (size_t i = 0; i < size; i++) {
        // The high nibble comes first, so byte 0x3F becomes "3F".
        dst[2 * i] = digits[in[i] >> 4];
        dst[2 * i + 1] = digits[in[i] & 15];
    }
    dst[2 * size] = 0;
}

const char *cs_version() {
    // The static initializer formats the text once, on the first call, and later calls return the
    // same buffer.
    static char version[124];
    static const bool formatted =
        snprintf(version, sizeof(version), "%s(Built %s %s)", "1.0.0", __DATE__, __TIME__) > 0;
    (void)formatted;
    return version;
}
