/*
 * Keeps a fixed pool of per-path upload digest records, found through a hash table keyed by the
 * exact path bytes and ordered on a recency list. getFileState looks the path up and, on a miss,
 * recycles the least recently used record through newFileState; it then moves the record to the
 * front and returns it with its own mutex locked. findFileState only looks up. BVPathKey supplies
 * the hash and byte ordering the table relies on, and BVFileStateHold unlocks the record when its
 * scope ends. init must run before any lookup, and fsFree frees everything.
 */
#include "FileState_merq.h"

#include "CSException.h"
#include "CSString.h"

#include <cstring>

namespace {

/* FNV-1a (32-bit) over the exact bytes of a path. */
constexpr uint32_t FNV_OFFSET_BASIS = 2166136261u;
constexpr uint32_t FNV_PRIME = 16777619u;

} // namespace

CSLock FileStateList::gListLock;
BVFileState *FileStateList::gPool = nullptr;
CSLinkedList *FileStateList::gRecency = nullptr;
CSHashTable FileStateList::gTable;

// The length is stored so that compareKey needs no second scan for the terminator. Each byte is
// cast to unsigned char, so bytes above 127 hash alike where char is signed. For "ab" the hash is
// ((basis ^ 'a') * prime ^ 'b') * prime, wrapping modulo 2^32.
void BVPathKey::set(const char *text) {
    myText = text;
    myLength = (uint32_t)strlen(text);
    uint32_t hash = FNV_OFFSET_BASIS;
    for (uint32_t i = 0; i < myLength; i++)
        hash = (hash ^ (unsigned char)text[i]) * FNV_PRIME;
    myHash = hash;
}

// `key` must be a BVPathKey. Keys are ordered by the common prefix, then shorter first: "a/b"
// against "a/bc" matches over 3 bytes and returns -1.
int32_t BVPathKey::compareKey(CSObject *key) {
    const BVPathKey *other = static_cast<const BVPathKey *>(key);
    uint32_t common = myLength < other->myLength ? myLength : other->myLength;
    int result = memcmp(myText, other->myText, common);
    if (result != 0)
        return result < 0 ? -1 : 1;
    if (myLength == other->myLength)
        return 0;
    return myLength < other->myLength ? -1 : 1;
}

void BVFileState::finalize() {
    // The key borrows myPath's text, so it is cleared before the path is released and never points
    // into a freed string.
    myKey.set("");
    if (myPath) {
        myPath->release();
        myPath = nullptr;
    }
}

void BVFileState::reset() {
    hashedLength = 0;
    md5Init(&md5);
    md5.digestText[0] = 0;
}

const char *BVFileState::getPathText() const {
    return myPath ? myPath->getCString() : "";
}

BVFileStateHold::~BVFileStateHold() CS_NO_THREAD_SAFETY_ANALYSIS {
    if (myState)
        myState->unlock();
}

// The table links into the records through their hash links, so it is emptied before the pool they
// live in is deleted.
void FileStateList::freePool() {
    gTable.clear();
    gTable.setSize(0);
    delete gRecency;
    gRecency = nullptr;
    delete[] gPool;
    gPool = nullptr;
}

void FileStateList::init() {
    enter_();
    CSScopedLock guard(&gListLock);
    // Makes a repeated init replace the earlier pool instead of leaking it.
    freePool();
    gTable.setSize(BUCKET_COUNT);
    gPool = new BVFileState[POOL_SIZE];
    gRecency = new CSLinkedList();
    /* Added to the front one by one, the first record ends up least recently used. */
    for (uint32_t i = 0; i < POOL_SIZE; i++)
        gRecency->addFront(&gPool[i]);
}

void FileStateList::fsFree() {
    enter_();
    CSScopedLock guard(&gListLock);
    freePool();
}

/* The record's mutex is held while it changes files: a request still working on
 * the old file finishes first. */
BVFileState *FileStateList::newFileState(const char *path, uint64_t fileLength) {
    enter_();
    // Every pool record stays on the recency list, so after init the back is never null.
    BVFileState *state = static_cast<BVFileState *>(gRecency->getBack());
    CSScopedLock hold(state);
    CSRef<CSString> newPath(CSString::newString(path));
    // Only a record with a path is in the table; an unused record is skipped here.
    if (state->myPath)
        gTable.remove(state->getKey()); /* the table's release drops the old path */
    state->myPath = newPath.detach();
    // The key is set only after myPath is assigned, because it borrows that string's text.
    state->myKey.set(state->myPath->getCString());
    state->fileLength = fileLength;
    state->reset();
    gTable.add(state);
    return state;
}

BVFileState *FileStateList::getFileState(const char *path, uint64_t fileLength) CS_NO_THREAD_SAFETY_ANALYSIS {
    enter_();
    CSScopedLock guard(&gListLock);
    CSASSERT(gRecency != nullptr);
    BVPathKey key(path);
    BVFileState *state = static_cast<BVFileState *>(gTable.find(&key));
    if (!state)
        state = newFileState(path, fileLength);
    // Found and new records alike become the most recently used.
    gRecency->moveToFront(state);
    /* Returned locked: the caller's hold unlocks it. */
    state->lock();
    return state;
}

BVFileState *FileStateList::findFileState(const char *path) CS_NO_THREAD_SAFETY_ANALYSIS {
    enter_();
    CSScopedLock guard(&gListLock);
    CSASSERT(gRecency != nullptr);
    BVPathKey key(path);
    BVFileState *state = static_cast<BVFileState *>(gTable.find(&key));
    if (state)
        state->lock();
    return state;
}
