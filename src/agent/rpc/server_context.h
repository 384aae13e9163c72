// The context of a conversation for the server tools ("server.context"), and
// the small value rules that the agent RPC command shares with it.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::agent::rpc {

// The first object of `items` (an array; anything else finds nothing) whose
// "sessionId" is the text `session_id`.
const nlohmann::json* find_by_session_id(const nlohmann::json& items, std::string_view session_id);

// The value reached from `value` through the object members `keys` in turn;
// null when a step is no object or lacks the member.
const nlohmann::json* member_path(const nlohmann::json& value,
                                  std::initializer_list<std::string_view> keys);

// "none", "low", "high" or "max".
bool is_effort_level(std::string_view text);

// The conversation's context (of "manual" without an id) with the project's
// and the conversation's names; with an id and a running agent at `url`, the
// conversation's own title from the agent is its name. Blocks.
base::Result<nlohmann::json> server_context_answer(const std::filesystem::path& dsh_home,
                                                   const std::optional<std::string>& session_id,
                                                   const std::optional<std::string>& url);

}  // namespace zelqa::agent::rpc
