// The readers of what a page's `dsh_rpc` call carries in its payload, each
// applied before the payload reaches a file name or the agent: the
// conversation id and the local paths.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::agent::rpc {

inline constexpr std::string_view kChooseConversationText = "请选择对话";

// The payload's text `sessionId`.
std::optional<std::string> payload_session_id(const nlohmann::json& payload);

// The conversation id of a method that needs one, checked against the agent
// home `dsh_home` before any file name is built from it.
base::Result<std::string> checked_session_id(const std::filesystem::path& dsh_home,
                                             const nlohmann::json& payload);

// True when the `workspaceId` of "session.create" names a folder (it holds
// "\\", "/" or ":") rather than a project id.
bool is_workspace_folder_reference(std::string_view workspace_id);

// The members `path` and then `cwd`, when they are texts, must name
// something that exists on this machine. A "session.create" whose project is
// given by its folder gets the same check, so that no relative or missing
// folder becomes a project.
base::Result<void> check_payload_paths(std::string_view method, const nlohmann::json& payload);

}  // namespace zelqa::agent::rpc
