#include "Restore_merq.h"
#include "Space_merq.h"
#include "config_merq.h"

#include "CSDirectory.h"
#include "CSException.h"
#include "CSFile.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSString.h"
#include "CSSys.h"
#include "CSThread.h"

#include <atomic>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Without a restore state file and no restore announced, the identifier is 1. */
constexpr uint64_t DEFAULT_RESTORE_ID = 1;
std::atomic<uint64_t> gCurrentRestoreID{DEFAULT_RESTORE_ID};
std::atomic<uint8_t> gRestoreMode{MERQ_RESTORE_NONE};

/* What "restore-state" held at start-up. */
enum class StateFile { Missing, Empty, Corrupted, InProgress, Online };

/* The word "restore-state" records for each mode. */
const char *stateWord(MERQRestoreMode mode) {
    switch (mode) {
    case MERQ_RESTORE_ONLINE:
        return "online";
    case MERQ_RESTORE_RECOVERING:
        return "in-progress";
    default:
        return "unknown";
    }
}

/* A file in the space's directory (a new reference). */
CSPath *newSpacePath(const BVSpace *space, const char *name) {
    return CSPath::newPath(SystemParameters::newSpaceDirectory(space->spaceID), name);
}

/* The first RESTORE_STATE_TEXT_MAX bytes of the file, terminated; false when it does not exist. */
bool readStateFile(CSPath *path, char (&text)[RESTORE_STATE_TEXT_MAX + 1]) {
    enter_();
    text[0] = 0;
    if (!path->exists())
        return false;
    CSRef<CSFile> file(path->openFile(CSFile::READONLY));
    uint32_t count = file->read(text, 0, RESTORE_STATE_TEXT_MAX, 0);
    text[count] = 0;
    return true;
}

/* Replaces the whole file with `text`, under the file's lock. */
void writeStateFile(CSPath *path, const char *text) {
    enter_();
    CSRef<CSFile> file(path->createFile(0));
    file->lock();
    uint32_t length = (uint32_t)strlen(text);
    file->write(text, 0, length);
    file->setEOF(length);
    file->unlock();
}

/* The value after `key`, found anywhere in the text, up to white space (at most RESTORE_VALUE_MAX
 * characters). */
bool findValue(const char *text, const char *key, char (&value)[RESTORE_VALUE_MAX + 1]) {
    value[0] = 0;
    const char *found = strstr(text, key);
    if (!found)
        return false;
    found += strlen(key);
    size_t length = 0;
    while (length < RESTORE_VALUE_MAX && found[length] && !isspace((unsigned char)found[length]))
        length++;
    memcpy(value, found, length);
    value[length] = 0;
    return true;
}

/* Reads a decimal value of the text into *field; a missing key leaves it unchanged. */
template <class T> void readField(const char *text, const char *key, std::atomic<T> *field) {
    char value[RESTORE_VALUE_MAX + 1];
    if (findValue(text, key, value))
        field->store((T)strtoull(value, nullptr, 10));
}

/* Classifies "restore-state"; *id is the identifier it holds (0 when none). */
StateFile readRestoreState(CSPath *path, uint64_t *id) {
    enter_();
    *id = 0;
    char text[RESTORE_STATE_TEXT_MAX + 1];
    if (!readStateFile(path, text))
        return StateFile::Missing;
    if (!text[0])
        return StateFile::Empty;
    char value[RESTORE_VALUE_MAX + 1];
    if (findValue(text, "id=", value))
        *id = strtoull(value, nullptr, 10);
    if (*id == 0 || !findValue(text, "state=", value))
        return StateFile::Corrupted;
    if (strcmp(value, "in-progress") == 0)
        return StateFile::InProgress;
    if (strcmp(value, "online") == 0)
        return StateFile::Online;
    return StateFile::Corrupted;
}

void reportDamagedStateFile(CSPath *path, StateFile state) {
    cs_logf(CSLOG_NOTE, "The restore state file: %s, is %s\n", path->getCString(),
            state == StateFile::Empty ? "empty" : "corrupted");
    cs_log(CSLOG_NOTE, "MERQ will perform a full recovery just in case a restore\n");
    cs_log(CSLOG_NOTE, "was in progress.\n");
}

/* A new identifier that differs from `old` (two restores in one second wait for the clock). */
uint64_t newRestoreIDAfter(uint64_t old) {
    enter_();
    uint64_t id = getNextRestoreID();
    while (id == old) {
        CSThread::sleep(RESTORE_ID_RETRY_MS);
        id = getNextRestoreID();
    }
    return id;
}

/*
 * The identifier and the mode for what the file held. A damaged file promises
 * a full recovery in the log, so it gets one: its new identifier must reach the
 * restore data of every space, or clients would be refused with stale data.
 */
void decideRestoreState(StateFile state, uint64_t fileID) {
    enter_();
    bool restored = getRestoreMode() == MERQ_RESTORE_RESTORED;
    switch (state) {
    case StateFile::InProgress:
        setRestoreMode(MERQ_RESTORE_RECOVERING);
        cs_log(CSLOG_NOTE, "Restore was done and recovery was in progress, continuing process\n");
        return;
    case StateFile::Missing:
        if (restored) {
            setCurrentRestoreID(getNextRestoreID());
            setRestoreMode(MERQ_RESTORE_RECOVERING);
        } else {
            setCurrentRestoreID(DEFAULT_RESTORE_ID);
        }
        return;
    case StateFile::Online:
        if (restored) {
            setCurrentRestoreID(newRestoreIDAfter(fileID));
            setRestoreMode(MERQ_RESTORE_RECOVERING);
        } else {
            setRestoreMode(MERQ_RESTORE_ONLINE);
        }
        return;
    case StateFile::Empty:
    case StateFile::Corrupted:
        setRestoreMode(MERQ_RESTORE_RECOVERING);
        return;
    }
}

/* The number of a numbered log name ("<n>.log": leading digits, none gives 0); false for other names. */
bool logNumber(const char *name, uint32_t *number) {
    size_t length = strlen(name);
    if (length <= strlen(".log") || strcmp(name + length - strlen(".log"), ".log") != 0)
        return false;
    char kept[RESTORE_VALUE_MAX + 1];
    snprintf(kept, sizeof(kept), "%s", name);
    char *dot = strrchr(kept, '.');
    if (dot)
        *dot = 0;
    *number = (uint32_t)strtoul(kept, nullptr, 10);
    return true;
}

} // namespace

uint64_t getCurrentRestoreID() {
    return gCurrentRestoreID.load();
}

void setCurrentRestoreID(uint64_t id) {
    gCurrentRestoreID.store(id);
}

MERQRestoreMode getRestoreMode() {
    return (MERQRestoreMode)gRestoreMode.load();
}

void setRestoreMode(MERQRestoreMode mode) {
    gRestoreMode.store(mode);
}

uint64_t restoreIDAt(int64_t now) {
    enter_();
    if (now < RESTORE_EPOCH)
        CSException::throwException(CS_CONTEXT, CS_ERR_GENERIC,
                                    "Recovery cannot work, current time in the past\n");
    return (uint64_t)(now - RESTORE_EPOCH);
}

uint64_t getNextRestoreID() {
    enter_();
    return restoreIDAt(CSSys::sys_time());
}

void checkRestoreOption(bool remove) {
    enter_();
    CSRef<CSPath> marker(SystemParameters::newRepositoryPath(RESTORED_MARKER_FILE));
    if (!marker->exists())
        return;
    if (remove)
        marker->removeFile();
    else
        setRestoreMode(MERQ_RESTORE_RESTORED);
}

void loadAndSetRestoreState() {
    enter_();
    checkRestoreOption(false);
    CSRef<CSPath> path(SystemParameters::newRepositoryPath(RESTORE_STATE_FILE));
    uint64_t fileID = 0;
    StateFile state = readRestoreState(path.get(), &fileID);
    setCurrentRestoreID(fileID);
    if (state == StateFile::Empty || state == StateFile::Corrupted) {
        setCurrentRestoreID(getNextRestoreID());
        if (getRestoreMode() != MERQ_RESTORE_RESTORED)
            reportDamagedStateFile(path.get(), state);
    }
    decideRestoreState(state, fileID);
    /* A repository that was never restored keeps identifier 1 and writes no state. */
    if (getRestoreMode() != MERQ_RESTORE_NONE)
        saveRestoreState();
    checkRestoreOption(true);
}

void saveRestoreState() {
    enter_();
    char text[RESTORE_STATE_TEXT_MAX + 1];
    snprintf(text, sizeof(text), "id=%" PRIu64 "\nstate=%s\n", getCurrentRestoreID(),
             stateWord(getRestoreMode()));
    CSRef<CSPath> path(SystemParameters::newRepositoryPath(RESTORE_STATE_FILE));
    writeStateFile(path.get(), text);
}

void recoverSpaces() {
    enter_();
    cs_logf(CSLOG_NOTE, "Restore ID = %llu, recovery in progress for %d spaces...\n",
            (unsigned long long)getCurrentRestoreID(), (int)SpaceDatabase::getSpaceCount());
    for (uint32_t i = 0;; i++) {
        CSRef<BVSpace> space(SpaceDatabase::enumSpaces(i));
        if (!space)
            break;
        readSpaceRestoreState(space.get());
        if (space->restoreID.load() != getCurrentRestoreID() && setCurrentSpaceRestoreState(space.get()))
            saveSpaceRestoreState(space.get());
    }
    setRestoreMode(MERQ_RESTORE_ONLINE);
    saveRestoreState();
    cs_log(CSLOG_NOTE, "Recovery done\n");
}

void readSpaceRestoreState(BVSpace *space) {
    enter_();
    if (space->restoreID.load() != 0)
        return;
    CSRef<CSPath> path(newSpacePath(space, SPACE_RESTORE_STATE_FILE));
    char text[RESTORE_STATE_TEXT_MAX + 1];
    if (!readStateFile(path.get(), text) || !text[0]) {
        if (setCurrentSpaceRestoreState(space))
            saveSpaceRestoreState(space);
        return;
    }
    readField(text, "RID=", &space->restoreID);
    readField(text, "LL=", &space->lastLog);
    readField(text, "LOFFS=", &space->logOffset);
    if (space->restoreID.load() == 0)
        space->lastLog.store(0);
}

bool setCurrentSpaceRestoreState(BVSpace *space) {
    enter_();
    CSRef<CSPath> protolog(newSpacePath(space, PROTOLOG_DIRECTORY));
    bool isDir = false;
    if (!protolog->exists(&isDir) || !isDir) {
        space->restoreID.store(getCurrentRestoreID());
        space->lastLog.store(0);
        space->logOffset.store(0);
        return false;
    }
    int32_t highest = -1;
    bool foundLast = false;
    uint64_t offset = 0;
    CSRef<CSDirectory> directory(CSDirectory::newDirectory(protolog.retained()));
    directory->open();
    while (directory->next()) {
        /* Logs are files: a directory or a link of that name is no log. */
        if (!directory->entryIsFile())
            continue;
        const char *name = directory->getEntryName();
        char entryPath[CS_PATH_MAX];
        directory->getEntryPath(entryPath, sizeof(entryPath));
        uint32_t number = 0;
        if (strcmp(name, LAST_LOG_FILE) == 0) {
            foundLast = true;
            CSSys::sys_stat(entryPath, nullptr, &offset, nullptr);
        } else if (logNumber(name, &number) && (int32_t)number > highest) {
            highest = (int32_t)number;
            if (!foundLast)
                CSSys::sys_stat(entryPath, nullptr, &offset, nullptr);
        }
    }
    directory->close();
    space->restoreID.store(getCurrentRestoreID());
    /* "last.log" is the log after the highest numbered one. */
    uint32_t lastLog = highest >= 1 ? (uint32_t)highest : 0;
    if (foundLast)
        lastLog = (uint32_t)highest + 1;
    space->lastLog.store(lastLog);
    space->logOffset.store(offset);
    return true;
}

void saveSpaceRestoreState(BVSpace *space) {
    enter_();
    uint64_t restoreID = space->restoreID.load();
    if (restoreID == 0)
        return;
    char text[RESTORE_STATE_TEXT_MAX + 1];
    snprintf(text, sizeof(text), "RID=%" PRIu64 "\nLL=%" PRIu32 "\nLOFFS=%" PRIu64 "\n", restoreID,
             space->lastLog.load(), space->logOffset.load());
    CSRef<CSPath> path(newSpacePath(space, SPACE_RESTORE_STATE_FILE));
    writeStateFile(path.get(), text);
}
