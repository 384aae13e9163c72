// The one long-lived thread that forks every child.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not
// when the process ends: a child forked from a blocking-pool thread would be
// killed as soon as that worker thread retired. Forking only here, on a thread
// that lives as long as the process, makes the death signal mean "this
// process has gone".
#pragma once

#include <functional>

namespace zelqa::os::detail {

// Runs `task` on the spawner thread and returns once it has run.
void run_on_spawner_thread(std::move_only_function<void()> task);

}  // namespace zelqa::os::detail
