#include "SpaceDeletion_merq.h"
#include "Space_merq.h"
#include "config_merq.h"

#include "CSDirectory.h"
#include "CSException.h"
#include "CSLog.h"
#include "CSPath.h"
#include "CSString.h"
#include "CSThread.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::atomic<bool> gSpaceDeletionPending{false};

namespace {

/* Characters of a marker name read for its space number. */
constexpr size_t MARKER_NUMBER_TEXT_MAX = 39;

/*
 * The space number of a marker name exactly as markSpaceForDeletion writes it;
 * 0 for any other name. A name such as "17x-TO_DELETE" or "017-TO_DELETE", or
 * a number beyond 32 bits, must not cost space 17 (or another) its record.
 */
uint32_t markerSpaceID(const char *name) {
    char number[MARKER_NUMBER_TEXT_MAX + 1];
    snprintf(number, sizeof(number), "%s", name);
    if (char *dash = strchr(number, '-'))
        *dash = 0;
    unsigned long long id = strtoull(number, nullptr, 10);
    if (id == 0 || id > UINT32_MAX)
        return 0;
    char marker[SPACE_MARKER_NAME_SIZE];
    snprintf(marker, sizeof(marker), "%" PRIu32 "%s", (uint32_t)id, SPACE_DELETION_MARKER);
    return strcmp(marker, name) == 0 ? (uint32_t)id : 0;
}

/* Whether a directory entry may be a marker directory (the marker's case counts). */
bool isMarkerEntry(CSDirectory *directory) {
    const char *name = directory->getEntryName();
    size_t length = strlen(name);
    size_t markerLength = strlen(SPACE_DELETION_MARKER);
    return length >= markerLength && strcmp(name + length - markerLength, SPACE_DELETION_MARKER) == 0 &&
           directory->entryIsDir();
}

bool mustQuit() {
    CSThread *self = CSThread::getSelf();
    return self && self->mustQuit();
}

} // namespace

bool markSpaceForDeletion(uint32_t spaceID) {
    enter_();
    CSRef<CSPath> directory(SystemParameters::newSpaceDirectory(spaceID));
    bool existed = directory->exists();
    if (!existed)
        directory->makeDir();
    char marker[SPACE_MARKER_NAME_SIZE];
    snprintf(marker, sizeof(marker), "%" PRIu32 "%s", spaceID, SPACE_DELETION_MARKER);
    directory->rename(marker);
    SpaceDatabase::setSpaceDeleted(spaceID);
    gSpaceDeletionPending.store(true);
    return existed;
}

void serviceSpaceDeletion() {
    enter_();
    if (!gSpaceDeletionPending.exchange(false))
        return;
    try_(a) {
        checkForDeletedSpaces(false);
    }
    catch_(a) {
        gSpaceDeletionPending.store(true);
        throw_();
    }
}

bool checkForDeletedSpaces(bool atStartup) {
    enter_();
    bool found = false;
    CSRef<CSDirectory> directory(
        CSDirectory::newDirectory(CSPath::newPath(SystemParameters::getRepositoryData())));
    directory->open();
    while (!mustQuit() && directory->next()) {
        if (!isMarkerEntry(directory.get()))
            continue;
        char path[CS_PATH_MAX];
        directory->getEntryPath(path, sizeof(path));
        found = true;
        if (atStartup)
            cs_logf(CSLOG_NOTE, "Found directory: %s\n", path);
        /* The listing is not reliable once the directory changed: start it again. */
        if (deleteSpacePermanently(path, atStartup)) {
            directory->close();
            directory->open();
        }
    }
    directory->close();
    return found;
}

bool deleteSpacePermanently(const char *path, bool atStartup) {
    enter_();
    uint32_t spaceID = markerSpaceID(cs_last_name_of_path(path));
    if (!spaceID)
        return false;
    cs_logf(CSLOG_NOTE, "Deleting space %" PRIu32 " permanently\n", spaceID);
    CSRef<CSPath> directory(CSPath::newPath(path));
    if (atStartup) {
        directory->remove();
    } else {
        uint64_t size = SpaceDatabase::getSpaceSize(spaceID);
        if (size == 0) {
            size = SystemParameters::getDiskUsage(path, true);
            SpaceDatabase::setSpaceSize(spaceID, size);
        }
        directory->remove();
        SystemParameters::updateDiskUsage(size, 0);
    }
    SpaceDatabase::deleteSpace(spaceID);
    return true;
}
