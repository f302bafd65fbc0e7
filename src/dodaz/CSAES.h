/*
 * AES-128 and the system's encrypted buffer format.
 *
 * The block functions are a table-driven AES-128 (10 rounds); decryption uses
 * the equivalent inverse cipher with its own tables. Blocks may be processed
 * in place. CSAES holds the buffer format (version byte, reserved byte, a
 * header block carrying the random chaining block R, a chained body with
 * ciphertext stealing, and four check bytes that reveal a wrong key or damaged
 * data) written once against the virtual read/write callbacks; CSAESBuffer
 * runs it on memory that the caller owns (nothing is allocated or kept).
 * encode() and decode() report failure by returning false with errorCode and
 * errorText set; encodeBuffer()/decodeBuffer() turn that into a CSException.
 *
 * Thread-safety: a codec object is used by one thread for one operation; the
 * block functions and fillRandom() are safe from any thread.
 */
#pragma once

#include "CSDefs.h"

constexpr int32_t CSAES_KEY_SIZE = 16;            /* bytes of an AES-128 key */
constexpr int32_t CSAES_BLOCK_SIZE = 16;          /* bytes of a cipher block */
constexpr int32_t CSAES_ROUNDS = 10;              /* rounds of AES-128 */
constexpr int32_t CSAES_SCHEDULE_WORDS = 44;      /* 32-bit round-key words */
constexpr uint8_t CSAES_VERSION = 1;              /* format version written and accepted */
constexpr int32_t CSAES_HEADER_SIZE = 18;         /* bytes: version, reserved, header block */
constexpr int32_t CSAES_CHECK_SIZE = 4;           /* bytes of check data appended to the plaintext */
constexpr int32_t CSAES_OVERHEAD = 22;            /* bytes an encoding adds to its plaintext */
constexpr int32_t CSAES_ERROR_TEXT_SIZE = 128;    /* errorText, terminator included */
constexpr int32_t CSAES_EXCEPTION_OFFSET = 25100; /* exception code = errorCode - this */

/* errorCode values; a positive value is an operating-system error number. */
enum : int32_t {
    CSAES_ERR_VERSION = -1,
    CSAES_ERR_TOO_SHORT = -2,
    CSAES_ERR_SHORT_WRITE = -3,
    CSAES_ERR_CORRUPT = -4,
    CSAES_ERR_KEY = -5,
    CSAES_ERR_MEMORY = -6,
};

/* Round keys of one direction; lives as long as the caller's variable. */
struct CSAESKeySchedule {
    uint32_t words[CSAES_SCHEDULE_WORDS];
};

/* Expand a 16-byte key (FIPS-197); false only when key is null. */
bool expandEncryptKey(const uint8_t *key, CSAESKeySchedule *schedule);
/* The equivalent-inverse-cipher schedule for decryptBlock; false when key is null. */
bool expandDecryptKey(const uint8_t *key, CSAESKeySchedule *schedule);
/* One 16-byte block; in and out may be the same bytes. */
void encryptBlock(const uint8_t *in, uint8_t *out, const CSAESKeySchedule *schedule);
void decryptBlock(const uint8_t *in, uint8_t *out, const CSAESKeySchedule *schedule);

/* Fills count bytes from the kernel's CSPRNG; throws the OS error on failure. */
void fillRandom(void *buffer, size_t count);

class CSAES {
public:
    CSAES() = default;
    virtual ~CSAES() = default;

    /* Supplies up to length input bytes; fewer means the end. -1: error number in *errorOut. */
    virtual int32_t read(uint8_t *buffer, int32_t length, int32_t *errorOut);
    /* Consumes up to length output bytes; returns how many. -1: error number in *errorOut. */
    virtual int32_t write(const uint8_t *buffer, int32_t length, int32_t *errorOut);

    /* Encrypts all input to the output; false with errorCode/errorText on failure. */
    bool encode(const uint8_t *key);
    /* Decrypts an encoded input; output written before a failure stays written. */
    bool decode(const uint8_t *key);

    /* Throws the last failure as a CSException (code errorCode - 25100). */
    [[noreturn]] void throwError() const;

    int32_t errorCode = 0;
    char errorText[CSAES_ERROR_TEXT_SIZE] = "";

private:
    class Chunker;
    class Emitter;

    bool setError(const char *operation, int32_t code);
    bool writeAll(const char *operation, const uint8_t *data, int32_t length);
    bool encodeShort(const CSAESKeySchedule *ks, const uint8_t *random, const uint8_t *chunk, int32_t n);
    bool encodeChained(const CSAESKeySchedule *ks, const uint8_t *random, Chunker *input, uint8_t *first);
    bool decodeShort(const CSAESKeySchedule *ks, const uint8_t *head, const uint8_t *chunk, int32_t r,
                     Emitter *out);
    bool decodeChained(const CSAESKeySchedule *ks, const uint8_t *head, Chunker *input, uint8_t *first,
                       Emitter *out);
};

/* The codec on memory: input and output areas belong to the caller. */
class CSAESBuffer : public CSAES {
public:
    int32_t read(uint8_t *buffer, int32_t length, int32_t *errorOut) override;
    int32_t write(const uint8_t *buffer, int32_t length, int32_t *errorOut) override;

    /* Encodes in[0..inLength) into out; returns the encoded length or throws. */
    static int32_t encodeBuffer(const uint8_t *key, const void *in, int32_t inLength, void *out,
                                int32_t outCapacity);
    /* Decodes in[0..inLength) into out; returns the plaintext length or throws. */
    static int32_t decodeBuffer(const uint8_t *key, const void *in, int32_t inLength, void *out,
                                int32_t outCapacity);

    int32_t inLength = 0;
    int32_t inPosition = 0;
    const uint8_t *inData = nullptr;
    int32_t outCapacity = 0;
    int32_t outPosition = 0;
    uint8_t *outData = nullptr;
};
