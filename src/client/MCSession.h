/*
 * A login session on one space and its key-code chain. The server hands out
 * a session number and a first key code at LOGIN; every changing request
 * answers the current code with the MD5 digest text of (code XOR space key,
 * with every zero byte replaced by 1), and every accepted answer brings the
 * next code in "P1NextCode". A reply without a next code (an error reply)
 * leaves the session without a code; the client then logs in again, which is
 * always safe because a login needs no secret.
 *
 * Ownership: the key is copied; nothing is shared.
 * Thread-safety: a session is used by one thread at a time.
 */
#pragma once

#include "CSMD5.h"

#include <cstdint>

class CSHTTPHeaders;

class MCSession {
public:
    static constexpr uint32_t CODE_SIZE = 8;                      /* bytes of a key code and of a space key */
    static constexpr uint32_t CODE_TEXT_SIZE = 2 * CODE_SIZE + 1; /* hex text, terminator included */

    /* The space key the answers are made with; a new key forgets the session. */
    void setKey(const uint8_t key[CODE_SIZE]);

    /* The answer to `code` under `key`: 32 uppercase hex digits into `answer`. */
    static void answer(const uint8_t code[CODE_SIZE], const uint8_t key[CODE_SIZE],
                       char answer[MD5_TEXT_SIZE]);

    /* Takes the session number and first code from a LOGIN reply; MC_ERR_BAD_REPLY when missing. */
    void start(const CSHTTPHeaders *reply);
    /* Whether a code is held, so that a changing request can be answered. */
    bool isReady() const { return myReady; }
    /* Adds "P1Session" and "P1KeyCode" for the next changing request and spends the code. */
    void addCredentials(CSHTTPHeaders *request);
    /* Takes "P1NextCode" from a reply; without one the session needs a new login. */
    void takeNextCode(const CSHTTPHeaders *reply);
    uint64_t getSessionID() const { return mySessionID; }

private:
    /* Reads 16 hex digits; false when the text is anything else. */
    static bool readCode(const char *text, uint8_t code[CODE_SIZE]);

    uint8_t myKey[CODE_SIZE] = {};
    uint8_t myCode[CODE_SIZE] = {};
    uint64_t mySessionID = 0;
    bool myReady = false;
};
