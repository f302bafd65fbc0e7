/*
 * Upload states: the MD5 digest of a file being verified, kept between PUT
 * requests so that a large file can be hashed across several of them.
 *
 * FileStateList is the process-wide pool of exactly POOL_SIZE BVFileState
 * records, indexed by file path in a hash table and kept on a recency list; a
 * path not seen before takes the least recently used record. Paths are compared
 * byte for byte: the file system is case-sensitive, so "a/File" and "a/file" are
 * two files with two states.
 *
 * getFileState() and findFileState() return a pooled record (owned by the list)
 * with the record's own mutex held; the caller gives it back with a BVFileStateHold (or unlock()).
 *
 * Thread-safety: the list lock (gListLock) guards the table, the recency list
 * and the records' paths; a record's digest fields are guarded by its own mutex,
 * which is held while the record is recycled, so a record in use keeps its path.
 */
#pragma once

#include "CSMD5.h"
#include "CSMutex.h"
#include "CSObject.h"
#include "CSStorage.h"

#include <cstdint>

class BVFileState;
class CSString;

class FileStateList {
public:
    static constexpr uint32_t POOL_SIZE = 2000;    /* upload-state records */
    static constexpr uint32_t BUCKET_COUNT = 2001; /* hash-table buckets */

    /* Sizes the table and puts every record, unused, on the recency list. */
    static void init() CS_EXCLUDES(gListLock);
    /* Empties the table and frees the pool (shutdown). */
    static void fsFree() CS_EXCLUDES(gListLock);

    /* The state of `path`, made from the least recently used record when the path
     * has none (an existing state keeps its fileLength); now the most recently
     * used, and returned with its mutex held. */
    static BVFileState *getFileState(const char *path, uint64_t fileLength) CS_EXCLUDES(gListLock);
    /* The state of `path` returned with its mutex held, or null when it has none;
     * nothing is made and the recency is left alone. */
    static BVFileState *findFileState(const char *path) CS_EXCLUDES(gListLock);

    static CSLock gListLock;

private:
    static BVFileState *newFileState(const char *path, uint64_t fileLength) CS_REQUIRES(gListLock);
    static void freePool() CS_REQUIRES(gListLock);

    static BVFileState *gPool CS_GUARDED_BY(gListLock);     /* POOL_SIZE records, or null */
    static CSLinkedList *gRecency CS_GUARDED_BY(gListLock); /* back: least recently used */
    static CSHashTable gTable CS_GUARDED_BY(gListLock);     /* path -> record */
};

/* The exact key of a path in the table: its bytes and their hash. */
class BVPathKey : public CSStaticObject {
public:
    BVPathKey() = default;
    explicit BVPathKey(const char *text) { set(text); }

    /* Borrows `text`, which must outlive the key's use. */
    void set(const char *text);
    uint32_t hashKey() override { return myHash; }
    int32_t compareKey(CSObject *key) override;

private:
    const char *myText = "";
    uint32_t myLength = 0;
    uint32_t myHash = 0;
};

class CS_CAPABILITY("mutex") BVFileState : public CSStaticObject, public CSMutex {
public:
    /* Releases the path (the record then belongs to no file). */
    void finalize() override;

    CSObject *getKey() override { return &myKey; }
    uint32_t hashKey() override { return myKey.hashKey(); }
    int32_t compareKey(CSObject *key) override { return myKey.compareKey(key); }
    CSObject *getHashLink() override { return myHashLink; }
    void setHashLink(CSObject *link) override { myHashLink = link; }
    CSObject *getNextLink() override { return myNext; }
    CSObject *getPrevLink() override { return myPrev; }
    void setNextLink(CSObject *link) override { myNext = link; }
    void setPrevLink(CSObject *link) override { myPrev = link; }

    /* Starts the digest again from byte 0 with an empty digest text (mutex held). */
    void reset();
    /* The file's path; stable while the mutex is held. */
    const char *getPathText() const;

    /* Guarded by the record's own mutex. */
    uint64_t hashedLength = 0; /* bytes of the file fed into the digest */
    uint64_t fileLength = 0;   /* end offset of the upload that made the state */
    MD5Context md5 = {};       /* digestText empty until the digest is finished */

private:
    friend class FileStateList;

    CSString *myPath = nullptr; /* owned; null while unused */
    BVPathKey myKey;
    CSObject *myHashLink = nullptr;
    CSObject *myNext = nullptr; /* recency list, toward the most recent */
    CSObject *myPrev = nullptr; /* recency list, toward the least recent */
};

/* Holds a record returned by getFileState and unlocks it when the scope ends. */
class BVFileStateHold {
public:
    explicit BVFileStateHold(BVFileState *state) : myState(state) {}
    ~BVFileStateHold();
    BVFileStateHold(const BVFileStateHold &) = delete;
    BVFileStateHold &operator=(const BVFileStateHold &) = delete;

    BVFileState *operator->() const { return myState; }
    BVFileState *get() const { return myState; }

private:
    BVFileState *myState;
};
