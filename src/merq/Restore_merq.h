/*
 * The server-wide restore state. After the repository has been restored from a
 * backup the server takes a new restore identifier; every request that names a
 * space may carry the identifier it knows ("P1RID"), and an old one is refused
 * so that the client recovers its space. Without any restore the identifier is 1.
 *
 * Thread-safety: the identifier and the mode are written at start-up before the
 * network starts and read by the handler threads afterwards (atomics).
 */
#pragma once

#include <cstdint>

class BVSpace;

enum class MERQRestoreMode : int32_t { None = 0, Online = 1, Recovering = 2, Restored = 3 };

/* The identifier requests are compared with. */
uint64_t getCurrentRestoreID();
void setCurrentRestoreID(uint64_t id);
MERQRestoreMode getRestoreMode();
void setRestoreMode(MERQRestoreMode mode);
