// Ending a process together with everything it started, this platform's
// stand-in for `taskkill /pid N /T /F`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <span>
#include <vector>

#include "base/result.h"

namespace zelqa::os {

// Kills `pid` and all its descendants with SIGKILL, also those that moved to
// a process group or session of their own. Fails when `pid` does not exist.
base::Result<void> kill_process_tree(pid_t pid);

// Kills the `roots`, every member of the process `groups`, and all their
// descendants; returns the processes it signalled. Processes are first
// stopped, and the tree walked again until no new one appears, so that none
// can fork a child that escapes between the walk and the kill.
std::vector<pid_t> kill_processes_and_descendants(std::span<const pid_t> roots,
                                                  std::span<const pid_t> groups);

// Waits, at most `limit`, until each of `pids` has ended (an unreaped child
// counts as ended); true when all have. A killed process can take a moment
// to exit, and whoever starts its successor must not meet it.
bool wait_until_ended(std::span<const pid_t> pids, std::chrono::milliseconds limit);

}  // namespace zelqa::os
