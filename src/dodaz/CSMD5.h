/*
 * MD5 digest (RFC 1321) with the system's text form: 32 uppercase hexadecimal
 * characters. MD5Context is a plain structure that callers embed by value (an
 * upload keeps one across requests); it owns nothing and holds no pointers, so
 * it may be copied. Whole 64-byte blocks are compressed straight from the
 * caller's data; only a partial block is buffered in the context.
 *
 * Thread-safety: a context is used by one thread at a time; the functions keep
 * no other state.
 */
#pragma once

#include "CSDefs.h"

constexpr uint32_t MD5_BLOCK_SIZE = 64;  /* bytes compressed at a time */
constexpr uint32_t MD5_DIGEST_SIZE = 16; /* bytes of a digest */
constexpr uint32_t MD5_TEXT_SIZE = 33;   /* digest text, terminator included */

struct MD5Context {
    uint32_t bitCount[2]; /* message length in bits, low word first */
    uint32_t state[4];    /* A, B, C, D */
    uint8_t buffer[MD5_BLOCK_SIZE];
    uint8_t digest[MD5_DIGEST_SIZE]; /* valid after md5Final */
    char digestText[MD5_TEXT_SIZE];  /* valid after md5Final */
};

void md5Init(MD5Context *context);
void md5Update(MD5Context *context, const void *data, uint32_t length);
/* Pads and stores digest and digestText; md5Init before reusing the context. */
void md5Final(MD5Context *context);
