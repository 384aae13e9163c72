// A conversation's context as the agent shell's own records give it: the
// project that lists the conversation, the project's name and the
// conversation's name. Only reads the agent's files.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::conversation {

inline constexpr std::string_view kBadConversationIdText = "对话编号不正确";
// The conversation id of work the user started from a page, not from a conversation.
inline constexpr std::string_view kManualConversationId = "manual";

// 1 to 128 bytes of ASCII letters, digits, "-" and "_": safe as a file name.
bool is_conversation_id(std::string_view id);

// {projectId, projectName, sessionId, sessionName} of the conversation (of
// "manual" without an id), from "storages/workspace.json" and the context
// record "session-contexts/<id>.json" of `dsh_home`. A missing or damaged
// file gives the fallbacks; only a malformed id is an error.
base::Result<nlohmann::json> conversation_context(const std::filesystem::path& dsh_home,
                                                  const std::optional<std::string>& session_id);

// The conversation check of the agent's RPC methods: the context of `session_id`
// ("manual" when the caller names none), or "对话编号不正确".
base::Result<nlohmann::json> check_conversation_server(const std::filesystem::path& dsh_home,
                                                       std::string_view session_id);

// Completes `context` (an object) with the project of its `sessionId` as the
// agent's state file gives it; a `sessionName` already set is kept.
base::Result<void> session_project_names(const std::filesystem::path& dsh_home,
                                         nlohmann::json& context);

}  // namespace zelqa::remote::conversation
