/*
 * The restore state of the repository and the recovery of its spaces. After
 * the repository has been restored from a backup the server takes a new restore
 * identifier; every request that names a space may carry the identifier it
 * knows ("P1RID"), and an old one is refused with the space's restore data
 * (restore identifier, last log number, log offset) so that the client repairs
 * its space. Without any restore the identifier is 1.
 *
 * Files in the repository data directory: "restore-state" ("id=..\nstate=..\n",
 * the server-wide identifier and mode), "restored" (an administrator's marker:
 * the repository was restored), and per space "<id>/r-state" (the space's
 * restore data), derived from the space's operation logs in "<id>/protolog".
 * A damaged "restore-state" heals itself: the server takes a new identifier
 * and recovers every space.
 *
 * Nothing returned here is owned by the caller; space records are borrowed.
 *
 * Thread-safety: the identifier and the mode are written at start-up before the
 * network starts and read by the handler threads afterwards (atomics); the
 * restore data of a space may be filled by several handlers at once, with the
 * same values (atomic fields, the "r-state" file written under its file lock).
 */
#pragma once

#include <cstddef>
#include <cstdint>

class BVSpace;

/* Restore mode of the repository: none until known, online, recovering, or restored as announced. */
enum MERQRestoreMode : uint8_t {
    MERQ_RESTORE_NONE = 0,
    MERQ_RESTORE_ONLINE = 1,
    MERQ_RESTORE_RECOVERING = 2,
    MERQ_RESTORE_RESTORED = 3,
};

/* File names in the repository data directory and in a space's directory. */
constexpr const char *RESTORE_STATE_FILE = "restore-state";
constexpr const char *RESTORED_MARKER_FILE = "restored";
constexpr const char *SPACE_RESTORE_STATE_FILE = "r-state";
constexpr const char *PROTOLOG_DIRECTORY = "protolog";
constexpr const char *LAST_LOG_FILE = "last.log";
/* Bytes of a state file that are read, and the longest state text written. */
constexpr size_t RESTORE_STATE_TEXT_MAX = 100;
/* Characters of a value taken from a state file, or of a log name that is read. */
constexpr size_t RESTORE_VALUE_MAX = 39;
/* Seconds from 1970-01-01 to 2010-01-01 00:00:00 UTC, where restore identifiers start. */
constexpr int64_t RESTORE_EPOCH = 1262304000;
/* Pause before a new identifier is taken again when it equals the old one (milliseconds). */
constexpr uint32_t RESTORE_ID_RETRY_MS = 100;

/* The identifier requests are compared with. */
uint64_t getCurrentRestoreID();
void setCurrentRestoreID(uint64_t id);
MERQRestoreMode getRestoreMode();
void setRestoreMode(MERQRestoreMode mode);

/* Whole seconds since RESTORE_EPOCH by the system clock; throws the generic error when the clock is earlier.
 */
uint64_t getNextRestoreID();
/* The identifier for a clock reading of `now` seconds since 1970 (as getNextRestoreID). */
uint64_t restoreIDAt(int64_t now);

/* When the marker file "restored" exists: removes it, or (remove false) sets the mode restored. */
void checkRestoreOption(bool remove);
/* Reads "restore-state" at start-up and decides the identifier and the mode (recovering: recoverSpaces is
 * due). */
void loadAndSetRestoreState();
/* Writes "restore-state" with the current identifier and mode. */
void saveRestoreState();
/* Brings the restore data of every space to the current identifier, then goes online. */
void recoverSpaces();

/* Loads the space's restore data ("r-state", or computed) unless it is loaded already. */
void readSpaceRestoreState(BVSpace *space);
/* Computes the space's restore data for the current identifier; true when it has a "protolog" directory. */
bool setCurrentSpaceRestoreState(BVSpace *space);
/* Writes the space's "r-state" (nothing while its restore identifier is 0). */
void saveSpaceRestoreState(BVSpace *space);
