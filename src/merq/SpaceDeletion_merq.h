/*
 * Deleting a space in two stages. markSpaceForDeletion (on a connection
 * handler thread, for the DELETE command) renames the space's directory to the
 * marker name "<id>-TO_DELETE", marks the space deleted in the space database
 * and sets deletion pending, so that the client's request returns after a
 * rename. The housekeeping cycle of the main thread later finds the marker
 * directories and removes them with the space records; so does start-up, which
 * finishes the deletions that a stop or crash interrupted.
 *
 * Nothing returned here is owned by the caller.
 *
 * Thread-safety: deletion pending is an atomic flag; the space database and the
 * disk-usage total are guarded by their own locks.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

/* Marker appended to a space number to name a directory awaiting removal. */
constexpr const char *SPACE_DELETION_MARKER = "-TO_DELETE";
/* Characters of a marker directory name, terminator included. */
constexpr size_t SPACE_MARKER_NAME_SIZE = 101;

/* Set when a space was marked since the last removal pass. */
extern std::atomic<bool> gSpaceDeletionPending;

/*
 * Runs a removal pass when a space was marked since the last one (the main
 * thread's housekeeping cycle). A failed pass sets deletion pending again and
 * raises its error; the next cycle repeats it.
 */
void serviceSpaceDeletion();

/*
 * Removes every marker directory of the repository data directory with its
 * space record; at start-up each one found is logged. Stops early when the
 * calling thread must quit. Returns whether any marker directory was found.
 */
bool checkForDeletedSpaces(bool atStartup);

/*
 * Removes one marker directory ("<id>-TO_DELETE", `path` borrowed) and the
 * space record. Outside start-up the space's size is taken off the disk-usage
 * total (at start-up the caller recalculates the total). A directory whose name
 * is not the marker of a space number above 0 is left alone. Returns whether
 * the directory was removed.
 */
bool deleteSpacePermanently(const char *path, bool atStartup);

/*
 * Renames the space's directory (made first when missing) to its marker name,
 * marks the space deleted and sets deletion pending. Returns whether the
 * directory existed. A failure of the rename leaves the space record unmarked.
 */
bool markSpaceForDeletion(uint32_t spaceID);
