/*
 * Holds the session number and the current key code, and computes the answers that authenticate
 * changing requests. start() takes both from a login reply, and addCredentials() answers the held
 * code and marks it spent. takeNextCode() arms the session again only when a reply carries a
 * well-formed next code. setKey() forgets the session.
 */
#include "MCSession.h"

#include "CSException.h"
#include "CSHTTPStream.h"
#include "MCErrors.h"
#include "MCText.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

void MCSession::setKey(const uint8_t key[CODE_SIZE]) {
    memcpy(myKey, key, CODE_SIZE);
    mySessionID = 0;
    myReady = false;
}

void MCSession::answer(const uint8_t code[CODE_SIZE], const uint8_t key[CODE_SIZE],
                       char answer[MD5_TEXT_SIZE]) {
    uint8_t mixed[CODE_SIZE];
    for (uint32_t i = 0; i < CODE_SIZE; i++) {
        mixed[i] = code[i] ^ key[i];
        /* The protocol turns zero bytes into 1 before hashing. */
        if (mixed[i] == 0)
            mixed[i] = 1;
    }
    MD5Context context;
    md5Init(&context);
    md5Update(&context, mixed, CODE_SIZE);
    md5Final(&context);
    memcpy(answer, context.digestText, MD5_TEXT_SIZE);
}

bool MCSession::readCode(const char *text, uint8_t code[CODE_SIZE]) {
    if (!text || strlen(text) != 2 * CODE_SIZE)
        return false;
    for (uint32_t i = 0; i < 2 * CODE_SIZE; i++) {
        if (!isxdigit((unsigned char)text[i]))
            return false;
    }
    cs_hex_to_bin(code, CODE_SIZE, text, 2 * CODE_SIZE);
    return true;
}

void MCSession::start(const CSHTTPHeaders *reply) {
    enter_();
    uint64_t id;
    // The session number must be a decimal no larger than UINT32_MAX, even though it is held in 64
    // bits.
    if (!mc_parse_decimal(reply->getHeaderText("P1Session"), UINT32_MAX, &id))
        CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY, "Login reply without a session number");
    if (!readCode(reply->getHeaderText("P1NextCode"), myCode))
        CSException::throwException(CS_CONTEXT, MC_ERR_BAD_REPLY, "Login reply without a key code");
    // The number and the code are stored only after both have been read, so a bad reply leaves the
    // session as it was.
    mySessionID = id;
    myReady = true;
}

void MCSession::addCredentials(CSHTTPHeaders *request) {
    enter_();
    char number[CODE_TEXT_SIZE + 8];
    snprintf(number, sizeof(number), "%" PRIu64, mySessionID);
    char text[MD5_TEXT_SIZE];
    answer(myCode, myKey, text);
    request->addHeader("P1Session", number);
    request->addHeader("P1KeyCode", text);
    // A code answers one request only; unless the reply brings a next code, isReady() stays false
    // and the client logs in again.
    myReady = false;
}

void MCSession::takeNextCode(const CSHTTPHeaders *reply) {
    // A session number of 0, meaning no login yet, never becomes ready, even when the reply
    // carries a code.
    myReady = mySessionID != 0 && readCode(reply->getHeaderText("P1NextCode"), myCode);
}
