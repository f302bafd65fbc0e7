/*
 * Deleting a space in two stages. markSpaceForDeletion (on a connection
 * handler thread, for the DELETE command) renames the space's directory to the
 * marker name "<id>-TO_DELETE", marks the space deleted in the space database
 * and sets deletion pending, so that the client's request returns after a
 * rename. The housekeeping cycle of the main thread later finds the marker
 * directories and removes them with the space records.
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
 * Renames the space's directory (made first when missing) to its marker name,
 * marks the space deleted and sets deletion pending. Returns whether the
 * directory existed. A failure of the rename leaves the space record unmarked.
 */
bool markSpaceForDeletion(uint32_t spaceID);
