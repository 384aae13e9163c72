// The front end's commands for the agent view: `dsh_bounds` (where the view
// stands), `dsh_set_context` (the files address and the projects' folders),
// `dsh_set_reasoning` (the reasoning state as a page event), `dsh_reload` and
// `dsh_open_session`. Without the view each does nothing and answers null,
// except that `dsh_bounds` still stores the rectangle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "agent/launch/agent_host.h"
#include "command/command_table.h"
#include "os/opener.h"
#include "shell/window_shell.h"

namespace zelqa::agent::view {

// `window_shell` answers the shell once it exists (null before); `logs` is
// the account's logs folder, where the placements are traced.
void register_dsh_view_commands(command::CommandTable& table, std::function<shell::WindowShell*()> window_shell,
                                std::shared_ptr<launch::AgentHost> agent, std::filesystem::path logs);

}  // namespace zelqa::agent::view
