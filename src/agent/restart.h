// Restarting the agent shell, as the commands that change what it reads at
// start-up ask for it.
#pragma once

#include <memory>
#include <string>

#include "agent/runtime.h"
#include "base/result.h"
#include "shell/window_shell.h"

namespace zelqa::agent {

// Stops the agent shell and starts it again, returning once the new start has
// succeeded or failed: the agent's status afterwards, or the start's error.
base::Result<std::string> restart_dsh(shell::WindowShell& shell,
                                      const std::shared_ptr<DshRuntime>& runtime);

}  // namespace zelqa::agent
