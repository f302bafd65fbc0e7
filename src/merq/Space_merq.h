/*
 * The space database: one BVSpace record per space, kept in memory in a table
 * sorted by space ID and stored in the tab-delimited file "space-db" in the
 * repository data directory (ID, title, the 8-byte space key encrypted under the
 * server's fixed key as 60 hex digits, and a trailing line that keeps the highest
 * ID ever handed out). SpaceDatabase is the record adapter for that file and the
 * owner of the table's class-wide operations.
 *
 * get() and enumSpaces() return a new reference the caller releases; the table
 * holds one reference to every record it lists. A record's title is owned by
 * the record and never changes after the record is made.
 *
 * Thread-safety: one recursive lock (gDatabaseLock) guards the table, the highest
 * ID and the file; a record's flags and size may change under that lock after a
 * caller got it, so they are atomic.
 */
#pragma once

#include "CSMutex.h"
#include "CSObject.h"
#include "CSProperties.h"
#include "CSStorage.h"

#include <atomic>

class CSPath;
class CSString;

class BVSpace : public CSRefObject {
public:
    static constexpr uint32_t FLAG_DELETED = 4;        /* the space was deleted */
    static constexpr uint32_t FLAGS_DISABLED = 0xFF47; /* any of these bits disables a space */
    static constexpr size_t KEY_SIZE = 8;              /* bytes */
    static constexpr size_t KEY_TEXT_SIZE = 2 * KEY_SIZE + 1;
    static constexpr size_t ENCRYPTED_KEY_TEXT_SIZE = 2 * (KEY_SIZE + 22) + 1;

    explicit BVSpace(uint32_t id) : spaceID(id) {}
    ~BVSpace() override;

    bool isDisabled() const { return (flags.load() & FLAGS_DISABLED) != 0; }

    /* The key encrypted under the server key, as 60 uppercase hex digits. */
    static void encryptKey(BVSpace *space, char out[ENCRYPTED_KEY_TEXT_SIZE]);
    /* Decrypts 60 hex digits into the space's key; throws the codec error. */
    static void decryptKey(BVSpace *space, const char *text);

    const uint32_t spaceID;
    CSString *title = nullptr; /* owned; may be null */
    uint8_t key[KEY_SIZE] = {};
    std::atomic<uint32_t> flags{0};
    std::atomic<uint64_t> spaceSize{0}; /* bytes in the repository; not stored in "space-db" */

    /* Restore data (restore state and recovery): 0 until loaded or computed. */
    std::atomic<uint64_t> restoreID{0};
    std::atomic<uint32_t> lastLog{0};
    std::atomic<uint64_t> logOffset{0};
};

class SpaceDatabase : public CSTabDelimited {
public:
    static constexpr const char *FILE_NAME = "space-db";
    static constexpr const char *NEW_VERSION_NAME = "space-db.NEW_VERSION";
    static constexpr uint32_t FIELD_COUNT = 3;    /* ID, title, encrypted key */
    static constexpr size_t KEY_FIELD_SIZE = 200; /* key text kept of a line, terminator included */
    static constexpr size_t ID_TEXT_SIZE = 40;    /* formatted ID, terminator included */
    static constexpr uint32_t TABLE_GROWTH = 20;  /* table entries */

    /* Reads "space-db" at start-up (recovering from an interrupted save). */
    static void loadSpaces();
    /* Rewrites "space-db" from the table; the caller holds gDatabaseLock. */
    static void saveSpaces() CS_REQUIRES(gDatabaseLock);
    /* A new space with a random key; returns its ID and the key as 16 hex digits.
     * Control characters of the title are kept as blanks ("space-db" has no escapes). */
    static uint32_t createSpace(const char *title, char keyText[BVSpace::KEY_TEXT_SIZE]);
    static BVSpace *get(uint32_t spaceID);
    static BVSpace *enumSpaces(uint32_t index);
    static uint32_t getSpaceCount();
    static void setSpaceDeleted(uint32_t spaceID);
    static void deleteSpace(uint32_t spaceID);
    static uint64_t getSpaceSize(uint32_t spaceID);
    static void setSpaceSize(uint32_t spaceID, uint64_t size);
    static uint32_t getHighestSpaceID();
    /* Releases every record (shutdown). */
    static void freeSpaces();

    static CSLock gDatabaseLock;

    /* One adapter per load or save; `pathText` names the file in errors (borrowed). */
    explicit SpaceDatabase(const char *pathText) : myPathText(pathText) {}
    ~SpaceDatabase() override;

    /* The record adapter's callbacks. */
    void setValue(uint32_t field, CSString *value) override;
    void setEOL() override;
    const char *getValue(uint32_t field) override;
    bool setRecord(uint32_t record) override;

private:
    static void recoverInterruptedSave(CSPath *dbPath, CSPath *newPath);
    static void reportMissingFile(CSPath *dbPath);
    void clearRecord();

    static CSSparseArray gSpaces CS_GUARDED_BY(gDatabaseLock);
    static uint32_t gHighestSpaceID CS_GUARDED_BY(gDatabaseLock);

    const char *myPathText;
    uint32_t myRecordID = 0;
    CSString *myTitle = nullptr; /* owned */
    char myKeyText[KEY_FIELD_SIZE] = "";
    char myIDText[ID_TEXT_SIZE] = "";
};
