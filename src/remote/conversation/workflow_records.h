// The small records that tie personal-compute workflow work to a conversation
// of the agent: the user's instruction to run as the agent's workflow guard
// records it, the latest workflow plan left for the page, and the origin of
// an agent's request to prepare a workflow environment.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::conversation {

inline constexpr std::string_view kIntentRecordUnsafeText = "任务指令记录异常";
inline constexpr std::string_view kIntentRecordInvalidText = "任务指令记录无效";
inline constexpr std::string_view kIntentSourceInvalidText = "任务指令来源无效";
// The largest instruction record read.
inline constexpr std::uintmax_t kIntentRecordMaxBytes = 1048576;

// The bytes of a record that the agent's workflow guard wrote, opened
// without following a link so that the file checked is the file read. A link
// or a file over 1 MiB is "任务指令记录异常"; anything else unreadable is the
// system's text.
base::Result<std::string> read_guard_record(const std::filesystem::path& path);

// The instruction record that the workflow guard keeps for the conversation
// named by the body's "/context/sessionId"
// ("dsh-home/workflow-bindings/intent-<id>.json" under `account_home`), when
// it asks for a run (`executionRequested` true); nothing without a
// conversation, without a record, or when the user asked for no run. A
// record that is a link or over 1 MiB, that is no JSON, or that names another
// schema, source or conversation is an error.
base::Result<std::optional<nlohmann::json>> workflow_binding_intent(
    const std::filesystem::path& account_home, const nlohmann::json& body);

// Replaces "workflow-inbox.json" of `account_home` with the plan's entry
// {context, host, id, selection, state, workflow}.
base::Result<void> write_workflow_inbox(const std::filesystem::path& account_home,
                                        std::string_view server_id, std::string_view operation_id,
                                        const nlohmann::json& body, std::string_view state);

// The recovery ids of the tool call that asks, each possibly missing.
struct OriginIds {
  std::optional<std::string> session_id;
  std::optional<std::string> call_id;
  std::optional<std::string> args_digest;
};

// [account reference, project id, conversation id, the body's requestId,
// call id, argument digest] for a call of a conversation filed under a
// project; nothing otherwise (malformed ids, an unfiled conversation).
std::optional<nlohmann::json> dsh_home_binding(const OriginIds& ids,
                                               const std::filesystem::path& account_home,
                                               std::string_view account_ref,
                                               const nlohmann::json& body);

}  // namespace zelqa::remote::conversation
