/*
 * Keeps the space table in memory and mirrors it in "space-db". loadSpaces reads the file through
 * the tab-delimited adapter, whose setValue and setEOL callbacks rebuild each record and raise the
 * highest ID. saveSpaces writes a new version through setRecord and getValue, then replaces the
 * old file. Space keys reach the file only encrypted under the fixed server key, as hex text.
 * Every class-wide operation takes gDatabaseLock, and createSpace and deleteSpace save while still
 * holding it, so the table and the file change together.
 */
#include "Space_merq.h"
#include "config_merq.h"

#include "CSAES.h"
#include "CSException.h"
#include "CSFile.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSStream.h"
#include "CSString.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* The fixed server key that protects the space keys in "space-db". Files written
 * under one value can only be read with the same value: never change it. */
constexpr uint8_t SPACE_DB_KEY[CSAES_KEY_SIZE] = {0x5B, 0xC1, 0x37, 0x9E, 0x02, 0xD4, 0x6A, 0xF8,
                                                  0x8D, 0x13, 0xB6, 0x4F, 0xE9, 0x70, 0x25, 0xAC};

/* Bytes of a space key encrypted in the buffer format. */
constexpr int32_t ENCRYPTED_KEY_SIZE = (int32_t)BVSpace::KEY_SIZE + CSAES_OVERHEAD;
/* Bytes decoded at most from a key text. */
constexpr size_t KEY_BINARY_MAX = 100;
/* Bytes below this are control characters, kept as blanks in titles. */
constexpr unsigned char FIRST_PRINTABLE = 0x20;

/* A copy of `title` whose control characters are blanks: a TAB or a line end
 * would add a field or forge a record in "space-db". Null stays null. */
CSString *newStoredTitle(const char *title) {
    enter_();
    if (!title)
        return nullptr;
    CSString *copy = CSString::newString(title);
    // Only the bytes are replaced, so the copy keeps the original length.
    for (uint32_t i = 0; i < copy->length(); i++) {
        if (copy->getAt(i) < FIRST_PRINTABLE)
            copy->setAt(i, ' ');
    }
    return copy;
}

} // namespace

CSLock SpaceDatabase::gDatabaseLock;
CSSparseArray SpaceDatabase::gSpaces(SpaceDatabase::TABLE_GROWTH);
uint32_t SpaceDatabase::gHighestSpaceID = 0;

BVSpace::~BVSpace() {
    if (title)
        title->release();
}

void BVSpace::encryptKey(BVSpace *space, char out[ENCRYPTED_KEY_TEXT_SIZE]) {
    enter_();
    uint8_t encrypted[ENCRYPTED_KEY_SIZE];
    // The encrypted buffer is the 8 key bytes plus CSAES_OVERHEAD. It becomes two hex digits per
    // byte in `out`.
    CSAESBuffer::encodeBuffer(SPACE_DB_KEY, space->key, (int32_t)KEY_SIZE, encrypted, ENCRYPTED_KEY_SIZE);
    cs_bin_to_hex(out, encrypted, sizeof(encrypted));
}

void BVSpace::decryptKey(BVSpace *space, const char *text) {
    enter_();
    uint8_t encrypted[KEY_BINARY_MAX];
    // Decoding stops at KEY_BINARY_MAX bytes, and `length` is the number actually decoded, which
    // the codec then checks.
    size_t length = cs_hex_to_bin(encrypted, sizeof(encrypted), text, strlen(text));
    /* A short plaintext fills only the first bytes: the rest must not keep an old key. */
    memset(space->key, 0, KEY_SIZE);
    CSAESBuffer codec;
    codec.inData = encrypted;
    codec.inLength = (int32_t)length;
    codec.outData = space->key;
    codec.outCapacity = (int32_t)KEY_SIZE;
    // The throw leaves setEOL before the record reaches the table, so a bad key fails the whole
    // load instead of adding a space without a key.
    if (!codec.decode(SPACE_DB_KEY)) {
        cs_log(CSLOG_ERROR, "An error occurred while decypting space key in the\n");
        cs_log(CSLOG_ERROR, "Space Database (space-db file)\n");
        codec.throwError();
    }
}

SpaceDatabase::~SpaceDatabase() {
    clearRecord();
}

void SpaceDatabase::clearRecord() {
    myRecordID = 0;
    if (myTitle) {
        myTitle->release();
        myTitle = nullptr;
    }
    myKeyText[0] = 0;
}

void SpaceDatabase::setValue(uint32_t field, CSString *value) {
    enter_();
    // The reference to `value` is taken here, so it is released on every path unless case 1
    // detaches it into myTitle.
    CSRef<CSString> text(value);
    switch (field) {
    case 0: {
        uint64_t id = text ? strtoull(text->getCString(), nullptr, 10) : 0;
        // IDs above 32 bits are clamped, not wrapped: "4294967296" becomes UINT32_MAX.
        myRecordID = id > UINT32_MAX ? UINT32_MAX : (uint32_t)id;
        CSScopedLock guard(&gDatabaseLock);
        // Every line raises the highest ID, the trailing line too. Records 3 and 5 followed by a
        // line "7" restore 7, so IDs of deleted spaces are not handed out again.
        if (myRecordID > gHighestSpaceID)
            gHighestSpaceID = myRecordID;
        break;
    }
    case 1:
        if (myTitle)
            myTitle->release();
        myTitle = text.detach();
        break;
    case 2:
        myKeyText[0] = 0;
        // snprintf keeps at most KEY_FIELD_SIZE - 1 characters of a longer key field.
        if (text)
            snprintf(myKeyText, sizeof(myKeyText), "%s", text->getCString());
        break;
    default:
        // A fourth field on a line is rejected, naming the file.
        CSException::throwExceptionf(CS_CONTEXT, CS_ERR_GENERIC, "Too many fields in space database: %s",
                                     myPathText);
    }
}

void SpaceDatabase::setEOL() {
    enter_();
    // The trailing ID line has an empty key, so it adds no record and only its ID counts.
    if (myTitle && myKeyText[0]) {
        CSRef<BVSpace> space(new BVSpace(myRecordID));
        space->title = myTitle;
        myTitle = nullptr;
        BVSpace::decryptKey(space.get(), myKeyText);
        CSScopedLock guard(&gDatabaseLock);
        // The table takes over the reference that `space` held.
        gSpaces.set(myRecordID, space.detach());
    }
    clearRecord();
}

// Records 0 to size-1 are the spaces in table order, record size is the trailing highest-ID line,
// and anything beyond ends the save. For two spaces that is records 0, 1, 2, with false at 3.
bool SpaceDatabase::setRecord(uint32_t record) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    clearRecord();
    if (record < gSpaces.size()) {
        BVSpace *space = static_cast<BVSpace *>(gSpaces.itemAt(record));
        myRecordID = space->spaceID;
        if (space->title) {
            // Title and key are copied into the adapter because getValue reads them after this
            // lock is released.
            space->title->retain();
            myTitle = space->title;
        }
        BVSpace::encryptKey(space, myKeyText);
        return true;
    }
    if (record == gSpaces.size()) {
        myRecordID = gHighestSpaceID;
        return true;
    }
    return false;
}

const char *SpaceDatabase::getValue(uint32_t field) {
    switch (field) {
    case 0:
        snprintf(myIDText, sizeof(myIDText), "%" PRIu32, myRecordID);
        return myIDText;
    case 1:
        // With store-space-titles off, the title field is written empty.
        return myTitle && SystemParameters::getStoreSpaceTitles() ? myTitle->getCString() : "";
    default:
        return myKeyText;
    }
}

/* A save stopped before the rename left "space-db.NEW_VERSION" behind. */
void SpaceDatabase::recoverInterruptedSave(CSPath *dbPath, CSPath *newPath) {
    enter_();
    if (!newPath->exists())
        return;
    if (dbPath->exists())
        newPath->removeFile(); /* stopped before the old file was removed: the old file is whole */
    else
        newPath->rename(FILE_NAME); /* stopped between removal and rename: the new file is whole */
}

void SpaceDatabase::reportMissingFile(CSPath *dbPath) {
    cs_logf(CSLOG_ERROR, "Cannot find Space Database file: '%s'\n", dbPath->getCString());
    cs_log(CSLOG_NOTE, "Please check the repository-path system parameter.\n");
    cs_log(CSLOG_NOTE, "If correct then create an empty file called 'space-db'\n");
    cs_log(CSLOG_NOTE, "in this location.\n");
}

void SpaceDatabase::loadSpaces() {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    // Loading starts from an empty table, so a second load does not keep old records.
    gSpaces.clear();
    gHighestSpaceID = 0;
    CSRef<CSPath> dbPath(SystemParameters::newRepositoryPath(FILE_NAME));
    {
        CSRef<CSPath> newPath(SystemParameters::newRepositoryPath(NEW_VERSION_NAME));
        recoverInterruptedSave(dbPath.get(), newPath.get());
    }
    if (!dbPath->exists())
        reportMissingFile(dbPath.get());
    CSFile *file = dbPath->openFile(CSFile::READONLY);
    SpaceDatabase adapter(dbPath->getCString());
    adapter.load(CSBufferedInputStream::newStream(CSFileInputStream::newStream(file)));
}

void SpaceDatabase::saveSpaces() {
    enter_();
    CSRef<CSPath> dbPath(SystemParameters::newRepositoryPath(FILE_NAME));
    CSRef<CSPath> newPath(SystemParameters::newRepositoryPath(NEW_VERSION_NAME));
    {
        // The new version is written beside the old file, so the old one stays whole until this
        // one is complete.
        CSRef<CSFile> file(newPath->openFile(CSFile::CREATE | CSFile::TRUNCATE));
        SpaceDatabase adapter(newPath->getCString());
        adapter.save(CSBufferedOutputStream::newStream(CSFileOutputStream::newStream(file.retained())));
        /* The old version goes only once the new one is on the device. */
        file->sync();
        file->close();
    }
    // Removal comes before the rename. A stop between the two leaves only the new version, which
    // loadSpaces renames back into place.
    if (dbPath->exists())
        dbPath->removeFile();
    newPath->rename(FILE_NAME);
}

uint32_t SpaceDatabase::createSpace(const char *title, char keyText[BVSpace::KEY_TEXT_SIZE]) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    // Each new ID is the highest plus one, so once UINT32_MAX was given out no ID remains.
    if (gHighestSpaceID == UINT32_MAX)
        CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC, "No space ID left");
    CSRef<BVSpace> space(new BVSpace(gHighestSpaceID + 1));
    space->title = newStoredTitle(title);
    fillRandom(space->key, BVSpace::KEY_SIZE);
    uint32_t id = space->spaceID;
    gHighestSpaceID = id;
    // The table gets its own reference, and `space` keeps one so the key can be returned below.
    gSpaces.set(id, space.retained());
    try_(a) {
        saveSpaces();
    }
    catch_(a) {
        /* The caller reports a failure: no space may remain that nobody got the key of. */
        gSpaces.remove(id);
        throw_();
    }
    // The caller gets the plain key as 16 hex digits. Only the encrypted form is stored.
    cs_bin_to_hex(keyText, space->key, BVSpace::KEY_SIZE);
    return id;
}

BVSpace *SpaceDatabase::get(uint32_t spaceID) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    BVSpace *space = static_cast<BVSpace *>(gSpaces.get(spaceID));
    if (space)
        space->retain();
    return space;
}

// `index` is a position in the table, not a space ID.
BVSpace *SpaceDatabase::enumSpaces(uint32_t index) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    BVSpace *space = static_cast<BVSpace *>(gSpaces.itemAt(index));
    // A null result for an index past the end is returned as it is.
    if (space)
        space->retain();
    return space;
}

uint32_t SpaceDatabase::getSpaceCount() {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    return gSpaces.size();
}

uint32_t SpaceDatabase::getHighestSpaceID() {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    return gHighestSpaceID;
}

void SpaceDatabase::setSpaceDeleted(uint32_t spaceID) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    BVSpace *space = static_cast<BVSpace *>(gSpaces.get(spaceID));
    if (space)
        space->flags.fetch_or(BVSpace::FLAG_DELETED);
}

void SpaceDatabase::deleteSpace(uint32_t spaceID) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    BVSpace *space = static_cast<BVSpace *>(gSpaces.get(spaceID));
    if (!space)
        return;
    /* Holders of a reference see the deletion even after the table lets go. */
    space->flags.fetch_or(BVSpace::FLAG_DELETED);
    gSpaces.remove(spaceID);
    // The file is rewritten under the lock, so no other change slips between the removal and the
    // save.
    saveSpaces();
}

uint64_t SpaceDatabase::getSpaceSize(uint32_t spaceID) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    BVSpace *space = static_cast<BVSpace *>(gSpaces.get(spaceID));
    // An unknown space reports size 0.
    return space ? space->spaceSize.load() : 0;
}

void SpaceDatabase::setSpaceSize(uint32_t spaceID, uint64_t size) {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    BVSpace *space = static_cast<BVSpace *>(gSpaces.get(spaceID));
    // A size set for an unknown space is dropped.
    if (space)
        space->spaceSize.store(size);
}

void SpaceDatabase::freeSpaces() {
    enter_();
    CSScopedLock guard(&gDatabaseLock);
    gSpaces.clear();
}
