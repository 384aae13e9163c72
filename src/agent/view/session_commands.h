// The conversation commands that need more than one agent call or work
// outside the agent: `dsh_new_session`, `session_export` and `session_delete`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/launch/agent_host.h"
#include "command/command_table.h"
#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::agent::view {

// The save dialog of a conversation's export: a suggested name from the id's
// first 12 characters, a zip filter, a title saying what is exported and
// buttons in English or Chinese, opening in `start_folder`.
shell::FileDialogOptions session_export_dialog(std::string_view session_id, bool english,
                                               std::optional<std::filesystem::path> start_folder);

// Where the export dialog opens: the folder last exported to while it is
// still a folder, else the user's documents folder (or none).
std::optional<std::filesystem::path> export_start_folder(
    const std::optional<std::filesystem::path>& last,
    const std::optional<std::filesystem::path>& documents);

struct SessionCommandServices {
  // The agent: its runtime, and the conversation its view is to show.
  std::shared_ptr<launch::AgentHost> agent;
  // The agent home once start-up has resolved it.
  std::function<std::optional<std::filesystem::path>()> dsh_home;
  // The window shell once it exists, else null (no dialog can open: the
  // export then answers null, as a cancelled one does).
  std::function<shell::WindowShell*()> window_shell;
  // The user's `language` setting ("zh", "en" or "system").
  std::function<std::string()> language;
};

// Every member of `services` must be set.
void register_session_commands(command::CommandTable& table, SessionCommandServices services);

}  // namespace zelqa::agent::view
