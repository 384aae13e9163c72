// The agent shell's status and stop commands.
#pragma once

#include <functional>
#include <memory>

#include "agent/launch/runtime.h"
#include "command/command_table.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

// "dsh_status" answers the status's JSON form; "dsh_stop" stops the agent
// and answers null. `window_shell` finds the shell, which exists before any
// call can arrive.
void register_dsh_commands(command::CommandTable& table, std::shared_ptr<DshRuntime> runtime,
                           std::function<shell::WindowShell*()> window_shell);

}  // namespace zelqa::agent::launch
