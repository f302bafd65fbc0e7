/*
 * Runs login sessions for clients: a fixed pool of session records, a recency list that picks the
 * record the next login reuses, and an index from session ID to record, all guarded by
 * gSessionLock. doLogin calls createSession and sends the new ID and first code as headers.
 * verifySession reads the session and answer headers and calls checkKeyCode, which finds the
 * session, checks its space, the answer and the space's state in that order, then replaces the
 * code. init must run before any login, because createSession asserts that the recency list
 * exists.
 */
#include "Session_merq.h"
#include "ConnectionHandler_merq.h"
#include "Restore_merq.h"
#include "Space_merq.h"
#include "merq_errors.h"
#include "merq_version.h"

#include "CSAES.h"
#include "CSException.h"
#include "CSHTTPStream.h"
#include "CSLog.h"
#include "CSMD5.h"
#include "CSString.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

/* Room for a 64-bit number in decimal, terminator included (bytes). */
constexpr size_t NUMBER_TEXT_SIZE = 24;
constexpr int32_t STATUS_OK = 200;

} // namespace

CSLock SessionList::gSessionLock;
BVSession *SessionList::gPool = nullptr;
CSLinkedList *SessionList::gRecency = nullptr;
CSSparseArray SessionList::gSessions(SessionList::INDEX_GROWTH);
uint32_t SessionList::gNextSessionID = 1;

// The index is cleared before the records are deleted, so no entry points into a freed pool;
// deleting null pointers does nothing, so this also works before init or twice.
void SessionList::freePool() {
    gSessions.clear();
    delete gRecency;
    gRecency = nullptr;
    delete[] gPool;
    gPool = nullptr;
}

// freePool first, so a repeated init releases the earlier pool instead of leaking it.
void SessionList::init() {
    enter_();
    CSScopedLock guard(&gSessionLock);
    freePool();
    gPool = new BVSession[POOL_SIZE];
    gRecency = new CSLinkedList();
    /* Added to the front one by one, the first record ends up least recently used. */
    for (uint32_t i = 0; i < POOL_SIZE; i++)
        gRecency->addFront(&gPool[i]);
    gNextSessionID = 1;
}

void SessionList::free() {
    enter_();
    CSScopedLock guard(&gSessionLock);
    freePool();
}

uint32_t SessionList::createSession(BVSpace *space, uint8_t keyCode[BVSession::KEY_CODE_SIZE]) {
    enter_();
    CSScopedLock guard(&gSessionLock);
    CSASSERT(gRecency != nullptr);
    // The back record may still hold a live session; removing its ID from the index means the old
    // session can no longer be found.
    BVSession *session = static_cast<BVSession *>(gRecency->getBack());
    if (session->sessionID)
        gSessions.remove(session->sessionID);
    // Marked unused before anything below can throw, so a failure leaves a record that is neither
    // indexed nor live.
    session->sessionID = 0;
    fillRandom(session->keyCode, BVSession::KEY_CODE_SIZE);
    session->spaceID = space->spaceID;
    // After ID 4294967295 is handed out the counter wraps to 0 and is reset to 1.
    session->sessionID = gNextSessionID++;
    /* 0 marks an unused record. */
    if (gNextSessionID == 0)
        gNextSessionID = 1;
    gRecency->moveToFront(session);
    gSessions.set(session->sessionID, session);
    memcpy(keyCode, session->keyCode, BVSession::KEY_CODE_SIZE);
    return session->sessionID;
}

bool SessionList::getSession(uint32_t sessionID, uint32_t *spaceID,
                             uint8_t keyCode[BVSession::KEY_CODE_SIZE]) {
    enter_();
    CSScopedLock guard(&gSessionLock);
    // An unknown ID gives null and leaves the outputs untouched.
    BVSession *session = static_cast<BVSession *>(gSessions.get(sessionID));
    if (!session)
        return false;
    gRecency->moveToFront(session);
    *spaceID = session->spaceID;
    memcpy(keyCode, session->keyCode, BVSession::KEY_CODE_SIZE);
    return true;
}

void SessionList::expectedAnswer(const uint8_t code[BVSession::KEY_CODE_SIZE], const uint8_t *spaceKey,
                                 char answer[ANSWER_LENGTH + 1]) {
    uint8_t mixed[BVSession::KEY_CODE_SIZE];
    for (size_t i = 0; i < BVSession::KEY_CODE_SIZE; i++) {
        // Example: code byte 0x5A with key byte 0x5A gives 0, which becomes 1. spaceKey must hold
        // at least KEY_CODE_SIZE bytes.
        mixed[i] = code[i] ^ spaceKey[i];
        if (mixed[i] == 0)
            mixed[i] = 1;
    }
    MD5Context md5;
    md5Init(&md5);
    md5Update(&md5, mixed, sizeof(mixed));
    md5Final(&md5);
    snprintf(answer, ANSWER_LENGTH + 1, "%s", md5.digestText);
}

/* The session, now the most recently used; an unknown ID is refused. */
BVSession *SessionList::findSession(uint64_t sessionID) {
    enter_();
    // IDs above 32 bits are refused rather than cast: 4294967297 would otherwise become session 1.
    BVSession *session =
        sessionID <= UINT32_MAX ? static_cast<BVSession *>(gSessions.get((uint32_t)sessionID)) : nullptr;
    if (!session)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH,
                                     "Access Denied: session %" PRIu64 " not found", sessionID);
    // Moved to the front as soon as it is found, even when a later check in checkKeyCode fails.
    gRecency->moveToFront(session);
    return session;
}

void SessionList::checkSpace(BVSession *session, uint32_t requestSpaceID, BVSpace *space) {
    enter_();
    if (session->spaceID != requestSpaceID) {
        cs_logf(CSLOG_ERROR,
                "Access Denied: session space ID (%" PRIu32 ") incorrect, expected %" PRIu32 "\n",
                requestSpaceID, session->spaceID);
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH,
                                     "Access Denied: session space ID: %" PRIu32, requestSpaceID);
    }
    /* A space removed from the database has no key to check against. */
    if (!space)
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_NO_SUCH_SPACE, "Space %" PRIu32 " does not exist",
                                     requestSpaceID);
}

void SessionList::checkAnswer(BVSession *session, BVSpace *space, const char *answer) {
    enter_();
    char expected[ANSWER_LENGTH + 1];
    expectedAnswer(session->keyCode, space->key, expected);
    // The copy keeps at most ANSWER_LENGTH characters, so longer answers are compared by that
    // prefix only.
    char received[ANSWER_LENGTH + 1];
    snprintf(received, sizeof(received), "%s", answer);
    if (strcasecmp(received, expected) != 0) {
        /* The expected answer stays out of the log: it would let a reader pass the check. */
        cs_logf(CSLOG_ERROR, "Access Denied: P1KeyCode (%s) incorrect\n", received);
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH,
                                     "Access Denied: P1KeyCode (%s) incorrect", received);
    }
}

void SessionList::checkSpaceState(BVSpace *space, const char *restoreID) {
    enter_();
    if (space->isDisabled())
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_SPACE_DISABLED,
                                     "Space %" PRIu32 " has been disabled", space->spaceID);
    // A request without a restore ID skips this check; otherwise its leading decimal number must
    // equal the current restore ID.
    if (restoreID && MSConnectionHandler::leadingDecimal(restoreID, 0) != getCurrentRestoreID())
        CSException::throwExceptionf(CS_CONTEXT, MERQ_ERR_RECOVERY_REQUIRED,
                                     "Space %" PRIu32 " disabled, client side recovery required",
                                     space->spaceID);
}

void SessionList::checkKeyCode(uint64_t sessionID, uint32_t requestSpaceID, BVSpace *space,
                               const char *answer, const char *restoreID,
                               uint8_t nextCode[BVSession::KEY_CODE_SIZE]) {
    enter_();
    CSScopedLock guard(&gSessionLock);
    BVSession *session = findSession(sessionID);
    // checkSpace runs before checkAnswer because checkAnswer reads space->key and needs a non-null
    // space.
    checkSpace(session, requestSpaceID, space);
    checkAnswer(session, space, answer);
    // The state checks come after the answer, so only a client that answered the code correctly
    // learns that the space is disabled or needs recovery.
    checkSpaceState(space, restoreID);
    /* Under the same lock as the check: a code is accepted once. */
    fillRandom(session->keyCode, BVSession::KEY_CODE_SIZE);
    memcpy(nextCode, session->keyCode, BVSession::KEY_CODE_SIZE);
}

void MSConnectionHandler::doLogin() {
    enter_();
    verifySpace();
    uint8_t code[BVSession::KEY_CODE_SIZE];
    // verifySpace runs first; createSession takes the session's space ID from getSpace().
    uint32_t sessionID = SessionList::createSession(getSpace(), code);
    char sessionText[NUMBER_TEXT_SIZE];
    // A 32-bit ID has at most 10 digits, well within NUMBER_TEXT_SIZE.
    snprintf(sessionText, sizeof(sessionText), "%" PRIu32, sessionID);
    char codeText[SessionList::KEY_CODE_TEXT_SIZE];
    // 8 code bytes become 16 hex characters plus a terminator, exactly KEY_CODE_TEXT_SIZE.
    cs_bin_to_hex(codeText, code, sizeof(code));
    CSHTTPOutputStream *out = getOutput();
    out->addHeader("P1Version", MERQ_SERVER_VERSION);
    out->addHeader("P1Session", sessionText);
    out->addHeader("P1NextCode", codeText);
    out->addHeader("Pragma", "no-cache");
    writeReply(true, STATUS_OK, "Login OK");
}

void MSConnectionHandler::verifySession() {
    enter_();
    CSHTTPInputStream *in = getInput();
    const char *sessionHeader = in->getHeaderText("P1Session");
    if (!sessionHeader)
        CSException::throwException(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH,
                                    "Access Denied: P1Session header missing");
    char sessionText[SessionList::SESSION_TEXT_MAX + 1];
    // The header is cut to SESSION_TEXT_MAX characters before its number is read.
    snprintf(sessionText, sizeof(sessionText), "%s", sessionHeader);
    const char *answer = in->getHeaderText("P1KeyCode");
    if (!answer)
        CSException::throwException(CS_CONTEXT, MERQ_ERR_ILLEGAL_PATH,
                                    "Access Denied: P1KeyCode header missing");

    uint8_t next[BVSession::KEY_CODE_SIZE];
    // A missing P1RID header gives null, which turns off the restore check.
    SessionList::checkKeyCode(leadingDecimal(sessionText, 0), getSpaceID(), getSpace(), answer,
                              in->getHeaderText("P1RID"), next);
    char nextText[SessionList::KEY_CODE_TEXT_SIZE];
    cs_bin_to_hex(nextText, next, sizeof(next));
    CSHTTPOutputStream *out = getOutput();
    // Reached only when every check passed; a failure throws before any reply header is added.
    out->addHeader("P1NextCode", nextText);
    out->addHeader("Pragma", "no-cache");
}
