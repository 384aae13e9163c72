/*
 * Registers the agent's status and stop commands; their handlers share ownership of the runtime,
 * so it lives as long as they do.
 */
#include "agent/launch/dsh_commands.h"

#include <utility>

#include "agent/launch/dsh_stop.h"

namespace zelqa::agent::launch {

void register_dsh_commands(command::CommandTable& table, std::shared_ptr<DshRuntime> runtime,
                           std::function<shell::WindowShell*()> window_shell) {
  table.add("dsh_status", [runtime](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> {
    return dsh_status_json(*runtime, read_dsh_status(*runtime));
  });
  table.add("dsh_stop", [runtime, window_shell = std::move(window_shell)](
                            const command::CommandContext&) -> base::Result<void> {
    // Looked up at each call rather than at registration; with no shell, nothing is stopped and
    // the answer is still success.
    if (shell::WindowShell* shell = window_shell()) stop_dsh(*shell, runtime);
    return base::ok();
  });
}

}  // namespace zelqa::agent::launch
