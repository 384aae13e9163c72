// The checked copy of a conversation's context that the agent home keeps in
// "session-contexts/<id>.json", so that later requests for the conversation
// find its names even when the agent's own records are not at hand.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::conversation {

inline constexpr std::string_view kBadSessionContextText = "项目与对话信息不正确";
inline constexpr std::string_view kSessionContextMismatchText = "项目与对话不匹配";

// Files `context` ({projectId, projectName, sessionId, sessionName}, each a
// text of 1 to 2,048 bytes without NUL, line feed or carriage return, and
// nothing else) when the agent's workspace table files the conversation under
// that project. The record is replaced whole; a refused context leaves the
// earlier record in place.
base::Result<void> store_session_context(const std::filesystem::path& dsh_home,
                                         const nlohmann::json& context);

}  // namespace zelqa::remote::conversation
