// Book-keeping shared by `spawn`, `Child`, jobs and the orphan reaper: which
// children a `Child` still owns (their exit status is theirs to collect), and
// which orphans may be reaped here.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <span>

namespace zelqa::os::detail {

// Held while a child is forked and recorded, and while the reaper decides, so
// the reaper can never take a child's status before its `Child` knows it.
std::mutex& child_registry_mutex();

// With the registry mutex held: a child owned by a `Child`, in `group`.
void track_child_locked(pid_t pid, pid_t group);
// The `Child` has reaped its process.
void untrack_child(pid_t pid);
// Processes a job or tree kill just ended; reaped here if they come back.
void note_killed(std::span<const pid_t> pids);

}  // namespace zelqa::os::detail
