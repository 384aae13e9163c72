// The agent shell host's side of the core's settings and credential commands:
// the operations those commands call when the user changes the language, the
// theme or the model key. The desktop start-up hands them to
// app::register_settings_commands and app::register_credential_commands.
#pragma once

#include <memory>

#include "agent/launch/dsh_start.h"
#include "app/credential_commands.h"
#include "app/paths.h"
#include "app/settings_commands.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

// The language and theme go into the agent's "settings.yaml" in `paths`'
// agent home, and the agent's view ("dsh") is reloaded when it exists. The
// shell must outlive the command table.
app::AgentSettingsOperations agent_settings_operations(app::AppPaths paths,
                                                       shell::WindowShell& shell);

// The agent's status, and its restart (`restart_dsh`, whose outcome the
// credential command does not look at).
app::AgentRestartOperations agent_restart_operations(std::shared_ptr<const DshStartServices> services);

}  // namespace zelqa::agent::launch
