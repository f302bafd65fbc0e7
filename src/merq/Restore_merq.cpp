#include "Restore_merq.h"

#include <atomic>

namespace {
/* Without a restore state file and no restore announced, the identifier is 1. */
std::atomic<uint64_t> gCurrentRestoreID{1};
std::atomic<int32_t> gRestoreMode{(int32_t)MERQRestoreMode::None};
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
    gRestoreMode.store((int32_t)mode);
}
