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

namespace zelqa::agent {

// Shows the conversation in the agent view. The agent view is not built yet:
// there is nothing to show it in.
void open_chat_session(const std::string& session_id);

// `dsh_home` gives the agent home once start-up has resolved it.
void register_session_commands(command::CommandTable& table, std::shared_ptr<DshRuntime> runtime,
                               std::function<std::optional<std::filesystem::path>()> dsh_home);

}  // namespace zelqa::agent
