#include "SpaceDeletion_merq.h"
#include "Space_merq.h"
#include "config_merq.h"

#include "CSException.h"
#include "CSPath.h"
#include "CSString.h"

#include <cinttypes>
#include <cstdio>

std::atomic<bool> gSpaceDeletionPending{false};

namespace {

/* The space's directory under the repository data directory (a new reference). */
CSPath *newSpaceDirectory(uint32_t spaceID) {
    char name[SPACE_MARKER_NAME_SIZE];
    snprintf(name, sizeof(name), "%" PRIu32, spaceID);
    return CSPath::newPath(CSPath::newPath(SystemParameters::getRepositoryData()), name);
}

} // namespace

bool markSpaceForDeletion(uint32_t spaceID) {
    enter_();
    CSRef<CSPath> directory(newSpaceDirectory(spaceID));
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
