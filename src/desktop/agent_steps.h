// The launch's steps after "running" that other owners of the agent provide
// (the recovery wake-up, the RPC's default project and folder registration),
// wired here because only the desktop knows every module.
#pragma once

#include "agent/launch/dsh_start.h"

namespace zelqa::desktop {

// The program's steps after "running" that need no window: the recovery
// watcher's wake-up, the default project and the folders' registration. The
// desktop adds the agent view.
agent::launch::DshAfterRunning dsh_after_running_of_this_program();

}  // namespace zelqa::desktop
