/*
 * Registers two commands that connect the front end to the conversation operations. Creating a
 * conversation needs a running agent and then shows the result in the window, while deleting one
 * also works with the agent stopped. The agent home and the shell are asked for on each call,
 * because they may not exist yet at registration.
 */
#include "agent/session_commands.h"

#include <cstdint>
#include <utility>

#include "agent/dsh_rpc_client.h"
#include "agent/dsh_view.h"
#include "agent/session_workspace_ops.h"

namespace zelqa::agent {

void register_session_commands(command::CommandTable& table, std::shared_ptr<DshRuntime> runtime,
                               std::function<std::optional<std::filesystem::path>()> dsh_home,
                               std::function<shell::WindowShell*()> window_shell) {
  table.add("dsh_new_session", [runtime, window_shell](const command::CommandContext&,
                                         std::string workspace_id) -> base::Result<std::string> {
    TRY_ASSIGN(const std::string url, running_dsh_url(*runtime));
    TRY_ASSIGN(std::string id, new_dsh_session(url, workspace_id));
    // The conversation already exists in the agent by now, so without a shell the id is still
    // returned and only showing it is skipped.
    if (auto* shell = window_shell()) open_chat_session(*shell, id);
    return id;
  });
  table.add("session_delete", [runtime, dsh_home = std::move(dsh_home)](
                                  const command::CommandContext&,
                                  std::string session_id) -> base::Result<std::uint32_t> {
    // `delete_session_for_good` repeats this check, but testing here makes a bad id fail even
    // while the home is unresolved, where the answer would otherwise be 0.
    if (!is_deletable_session_id(session_id)) return base::fail(std::string(kBadSessionIdText));
    const auto home = dsh_home();
    // Before start-up resolved the agent home there is no store to remove from.
    if (!home) return std::uint32_t{0};
    // No running agent is not an error here: the missing address only skips the archiving, and the
    // files are still removed.
    auto url = running_dsh_url(*runtime);
    return delete_session_for_good(url ? std::optional(std::move(*url)) : std::nullopt, *home / "sessions",
                                   session_id);
  });
}

}  // namespace zelqa::agent
