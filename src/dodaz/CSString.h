/*
 * Byte text. CSString is the shared, reference-counted string passed between
 * components: built once, then only read. Every operation that returns a
 * CSString returns a new reference that the caller owns; string arguments are
 * borrowed. Positions out of range never fail: reads give 0, stores are
 * ignored, searches give the length (or -1 where stated).
 *
 * CSStringBuffer is the growable builder (its data is not kept terminated;
 * getBuffer(true) terminates it); CSStaticStringBuffer is the same builder as a
 * member or local, emptied by release().
 *
 * The plain cs_* functions work on zero-terminated byte arrays.
 *
 * Thread-safety: a string is shared between threads only once complete; a
 * buffer is used by one thread at a time.
 */
#pragma once

#include "CSObject.h"

#include <cstddef>
#include <cstdint>
#include <new>

class CSStringBuffer;

class CSString final : public CSRefObject {
public:
    ~CSString() override;

    static CSString *newString(const char *text);
    static CSString *newString(const char *data, uint32_t length);
    /* Takes the buffer's characters; the buffer is left empty. */
    static CSString *newString(CSStringBuffer *buffer);

    CSObject *getKey() override { return this; }
    int32_t compareKey(CSObject *key) override;
    uint32_t hashKey() override;

    const char *getCString() const { return myData; }
    uint32_t getAt(uint32_t i) const { return i < myLength ? (unsigned char)myData[i] : 0; }
    uint32_t upperAt(uint32_t i) const;
    void setAt(uint32_t i, char b) {
        if (i < myLength)
            myData[i] = b;
    }
    /* Case-insensitive (ASCII) comparison of at most `count` bytes. */
    int32_t compare(const char *text, uint32_t count = UINT32_MAX) const;
    int32_t compare(const CSString *other) const { return compare(other->myData); }
    bool startsWith(const char *text) const { return startsWith(0, text); }
    bool startsWith(uint32_t i, const char *text) const;
    uint32_t length() const { return myLength; }
    void setLength(uint32_t n);
    /* Case-sensitive, byte-exact equality. */
    bool equals(const char *text) const;
    CSString *clone() const { return clone(0, myLength); }
    CSString *left(uint32_t n) const { return clone(0, n); }
    CSString *clone(uint32_t start, uint32_t n) const;
    CSString *concat(const char *text) const;
    CSString *concat(const CSString *other) const { return concat(other->myData); }
    CSString *toUpper() const;
    uint32_t locate(uint32_t start, char b) const;
    uint32_t locate(uint32_t start, const char *text) const;
    /* count-th occurrence: forward when count > 0, backward when count < 0. */
    int64_t locate(const char *text, int32_t count) const;
    uint32_t skip(uint32_t start, char b) const;
    CSString *substr(uint32_t start) const;
    CSString *substr(uint32_t start, uint32_t n) const { return clone(start, n); }
    CSString *left(const char *text, int32_t count = 1) const;
    CSString *right(const char *text, int32_t count = 1);
    bool endsWith(const char *text) const;
    uint32_t nextPos(uint32_t i) const { return i < myLength ? i + 1 : myLength; }

private:
    CSString() = default;
    static CSString *allocate(uint32_t length);

    /*
     * A string made by allocate() keeps its characters right behind the
     * object, in the same block: one allocation per string. setLength() moves
     * them to a block of their own when they outgrow that room.
     */
    static void *operator new(size_t size, size_t extra, const std::nothrow_t &) noexcept;
    static void *operator new(size_t size, const std::nothrow_t &) noexcept;
    static void operator delete(void *block, size_t extra, const std::nothrow_t &) noexcept;
    static void operator delete(void *block, const std::nothrow_t &) noexcept;
    static void operator delete(void *block) noexcept;
    char *inlineData() { return reinterpret_cast<char *>(this + 1); }
    bool isInline() { return myInlineSize != 0 && myData == inlineData(); }

    char *myData = nullptr;
    uint32_t myLength = 0;
    uint32_t myInlineSize = 0; /* bytes behind the object, terminator included */
};

class CSStringBuffer : public CSObject {
public:
    static constexpr uint32_t DEFAULT_GROWTH = 20; /* bytes */

    explicit CSStringBuffer(uint32_t growth = DEFAULT_GROWTH) : myGrowth(growth) {}
    ~CSStringBuffer() override;

    void append(const char *text);
    void append(const char *data, uint32_t length);
    void append(char b);
    void appendf(const char *format, ...) CS_PRINTF(2, 3);
    void setLength(uint32_t n);
    void setGrowth(uint32_t growth) { myGrowth = growth; }
    /* The data; terminated with a zero byte after the last one when asked. */
    char *getBuffer(bool terminated);
    const char *data() const { return myData; }
    uint32_t length() const { return myLength; }
    uint32_t capacity() const { return myCapacity; }
    /* Frees the data. */
    void clear();
    /* Exchanges the data (not the growth step) with `other`. */
    void swap(CSStringBuffer *other);
    /* Hands the data block over (resized to length + 1, terminated). */
    char *take();

private:
    void grow(uint32_t bytes);

    char *myData = nullptr;
    uint32_t myGrowth;
    uint32_t myCapacity = 0;
    uint32_t myLength = 0;
};

/* A CSStringBuffer for members and locals: release() empties it. */
class CSStaticStringBuffer : public CSStringBuffer {
public:
    using CSStringBuffer::CSStringBuffer;
    void retain() override {}
    void release() override { finalize(); }
    void finalize() override { clear(); }
};

char *cs_strcat(char *dst, size_t size, const char *src);
char *cs_strcat_int(char *dst, size_t size, int n);
char *cs_strcat_uint(char *dst, size_t size, uint32_t n);
char *cs_strdup(const char *text);
char *cs_strdup(const char *text, size_t n);
char *cs_strdup_int(int n);
/* Size of the field cs_strcpy_ellipsis fills (bytes, terminator included). */
constexpr size_t CS_ELLIPSIS_FIELD = 50;
void cs_strcpy_ellipsis(char *dst, const char *src, size_t n);
bool cs_is_prefix(const char *text, const char *whole);
/* The decimal number at the start of `text` as atoi reads it (blanks, a sign, digits; none
 * gives 0), clamped to 32 bits instead of overflowing. */
int32_t cs_str_to_int32(const char *text);
/* A plain decimal number: digits only, at least one, within 64 bits; false otherwise. */
bool cs_parse_uint64(const char *text, uint64_t *value);
/* A byte count with an optional K/M/G/T/P unit and "B"; 0 and *invalid on error. */
uint64_t cs_byte_size(const char *text, bool *invalid);
size_t cs_hex_to_bin(void *dst, size_t dstSize, const char *hex, size_t hexLen);
/* Uppercase hexadecimal text of `size` bytes into `dst` (2*size+1 bytes). */
void cs_bin_to_hex(char *dst, const void *src, size_t size);
const char *cs_version();
