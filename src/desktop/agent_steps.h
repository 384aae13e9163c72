// The launch's steps after "running" that other owners of the agent provide
// (the recovery wake-up, the RPC's default project and folder registration),
// wired here because only the desktop knows every module.
#pragma once

#include <functional>
#include <memory>

#include "agent/launch/dsh_start.h"
#include "agent/rpc/project_titles.h"

namespace zelqa::desktop {

// The program's steps after "running" that need no window: the recovery
// watcher's wake-up through `wake_recovery`, the default project and the
// folders' registration with the account's project titles. The desktop adds
// the agent view.
agent::launch::DshAfterRunning dsh_after_running_of_this_program(
    std::function<void()> wake_recovery, std::shared_ptr<const agent::rpc::ProjectTitlesFile> titles);

}  // namespace zelqa::desktop
