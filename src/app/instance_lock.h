// One desktop process per data home. The owner holds an exclusive lock on
// ".desktop-owner" for its whole life; a later start on the same home writes
// a fresh token into ".desktop-activate" (which the owner watches, to bring
// its window forward) and leaves.
//
// The lock is a whole-file lock of one open file description, so the system
// gives it up when the owner ends in any way, a kill included: a stale
// ".desktop-owner" never blocks a start.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace zelqa::app {

inline constexpr const char* kOwnerLockFileName = ".desktop-owner";
inline constexpr const char* kActivationFileName = ".desktop-activate";

enum class InstanceLock { owner, not_owner };

// Creates the data home when missing, opens ".desktop-owner" and tries once
// to lock it. Owner: the lock is kept in the process-wide slot (replacing an
// earlier one). Held by another process: a fresh UUID replaces the content of
// ".desktop-activate", and the answer is not_owner. Any failure of the
// folder, the file, the lock or the activation write is the system's text.
base::Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& home);

// Gives the lock up; nothing when this process holds none. Any thread.
void release_instance_lock();

// True while the slot holds the lock (for diagnostics and tests).
bool holds_instance_lock();

}  // namespace zelqa::app
