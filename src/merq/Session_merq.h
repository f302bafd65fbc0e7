/*
 * Login sessions and their key codes. A LOGIN opens a session for a space and
 * hands out a first 8-byte key code; every later changing request of the client
 * names the session and answers the current code with the MD5 text of
 * (code XOR space key, zero bytes made 1). A right answer is accepted once: the
 * session then gets a new random code, handed out in the reply.
 *
 * SessionList is the process-wide pool of exactly POOL_SIZE BVSession records,
 * kept on a recency list (the least recently created or checked is recycled by
 * the next login) and indexed by session ID. Nothing it returns is a pointer into
 * the pool: callers get copies of the ID and codes, because a record may be
 * recycled by another thread as soon as the lock is released.
 *
 * Thread-safety: one lock (gSessionLock) guards the pool, the list, the index and
 * the ID counter; a key-code check and the replacement of the code are one step
 * under it, so one code is accepted by one request only.
 */
#pragma once

#include "CSMutex.h"
#include "CSObject.h"
#include "CSStorage.h"

#include <cstdint>

class BVSpace;

/* One pooled session; its fields are guarded by SessionList::gSessionLock. */
class BVSession : public CSStaticObject {
public:
    static constexpr size_t KEY_CODE_SIZE = 8; /* bytes */

    CSObject *getNextLink() override { return myNext; }
    CSObject *getPrevLink() override { return myPrev; }
    void setNextLink(CSObject *link) override { myNext = link; }
    void setPrevLink(CSObject *link) override { myPrev = link; }

    uint32_t sessionID = 0; /* 0: unused */
    uint8_t keyCode[KEY_CODE_SIZE] = {};
    uint32_t spaceID = 0;

private:
    CSObject *myNext = nullptr; /* recency list, toward the most recent */
    CSObject *myPrev = nullptr; /* recency list, toward the least recent */
};

class SessionList {
public:
    static constexpr uint32_t POOL_SIZE = 2000; /* session records */
    static constexpr size_t KEY_CODE_TEXT_SIZE = 2 * BVSession::KEY_CODE_SIZE + 1;
    static constexpr size_t ANSWER_LENGTH = 32;    /* characters of an answer compared */
    static constexpr size_t SESSION_TEXT_MAX = 49; /* characters of "P1Session" read */
    static constexpr uint32_t INDEX_GROWTH = 100;  /* index entries */

    /* All records unused, in pool order on the recency list; the next ID is 1. */
    static void init() CS_EXCLUDES(gSessionLock);
    /* Ends every session and frees the pool (shutdown). */
    static void free() CS_EXCLUDES(gSessionLock);

    /* Opens a session for `space` on the least recently used record (ending the
     * session it held); returns the new ID and its first code. */
    static uint32_t createSession(BVSpace *space, uint8_t keyCode[BVSession::KEY_CODE_SIZE])
        CS_EXCLUDES(gSessionLock);
    /* Copies the session's space ID and current code and marks it as recently
     * used; false when there is no such session. */
    static bool getSession(uint32_t sessionID, uint32_t *spaceID, uint8_t keyCode[BVSession::KEY_CODE_SIZE])
        CS_EXCLUDES(gSessionLock);

    /*
     * Checks the answer to a session's current code for a request on space
     * `requestSpaceID` (its record `space`, null when it has none) and, when all
     * is right, replaces the code and returns the new one in `nextCode`. The
     * answer is compared by its first ANSWER_LENGTH characters, ignoring case;
     * `restoreID` is the request's "P1RID" text or null. Throws the access error
     * of the first check that fails; a failure leaves the code unchanged.
     */
    static void checkKeyCode(uint64_t sessionID, uint32_t requestSpaceID, BVSpace *space, const char *answer,
                             const char *restoreID, uint8_t nextCode[BVSession::KEY_CODE_SIZE])
        CS_EXCLUDES(gSessionLock);

    /* The MD5 text (32 uppercase hex digits) a client must send for `code`. */
    static void expectedAnswer(const uint8_t code[BVSession::KEY_CODE_SIZE], const uint8_t *spaceKey,
                               char answer[ANSWER_LENGTH + 1]);

    static CSLock gSessionLock;

private:
    static void freePool() CS_REQUIRES(gSessionLock);
    static BVSession *findSession(uint64_t sessionID) CS_REQUIRES(gSessionLock);
    static void checkSpace(BVSession *session, uint32_t requestSpaceID, BVSpace *space)
        CS_REQUIRES(gSessionLock);
    static void checkAnswer(BVSession *session, BVSpace *space, const char *answer) CS_REQUIRES(gSessionLock);
    static void checkSpaceState(BVSpace *space, const char *restoreID);

    static BVSession *gPool CS_GUARDED_BY(gSessionLock);        /* POOL_SIZE records, or null */
    static CSLinkedList *gRecency CS_GUARDED_BY(gSessionLock);  /* back: least recently used */
    static CSSparseArray gSessions CS_GUARDED_BY(gSessionLock); /* session ID -> record in use */
    static uint32_t gNextSessionID CS_GUARDED_BY(gSessionLock);
};
