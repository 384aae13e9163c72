// The conversation commands that need more than one agent call or work
// outside the agent: `dsh_new_session` and `session_delete`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/runtime.h"
#include "command/command_table.h"
#include "shell/window_shell.h"

namespace zelqa::agent {

// `dsh_home` gives the agent home once start-up has resolved it; `window_shell`
// the shell once it exists, where a new conversation is shown.
void register_session_commands(command::CommandTable& table, std::shared_ptr<DshRuntime> runtime,
                               std::function<std::optional<std::filesystem::path>()> dsh_home,
                               std::function<shell::WindowShell*()> window_shell);

}  // namespace zelqa::agent
