// The arguments of the agent's tools that act through a personal-compute
// operation, decoded once where the call comes in (the tool server) into a
// typed call: the server, the conversation, the recovery ids of a repeated
// "workflow_prepare" and the body the operation gets. The agent's shell adds
// the conversation ("_sessionId") and, for a repeated call, the recovery ids
// ("_zelqaRecovery…") to what the model sent; past this reader nothing looks
// for them in the body.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zelqa::remote::compute {

// What of its arguments a tool's operation gets as its body.
enum class ToolBody {
  // The arguments as sent, the server and the conversation included: the
  // task tools, named otherwise than their operation.
  as_sent,
  // A new object: "context" {"sessionId": "_sessionId" as sent, null when
  // missing}, and "mode" and "confirmation" when present (a null stays):
  // "server_placement".
  placement,
  // The arguments without "serverId" and "_sessionId": the general path.
  conversation,
  // The arguments without "serverId", "_sessionId", "context" and the three
  // recovery ids: "workflow_prepare".
  prepare,
};

// The ids of an interrupted "workflow_prepare" that the agent repeats.
struct PrepareRecoveryIds {
  std::string session_id;  // "_sessionId"
  std::string call_id;     // "_zelqaRecoveryCallId"
  std::string args_hash;   // "_zelqaRecoveryArgsHash"

  friend bool operator==(const PrepareRecoveryIds&, const PrepareRecoveryIds&) = default;
};

// One call of such a tool.
struct ComputeToolCall {
  // "serverId" when a text, else "".
  std::string server_id;
  // "_sessionId" when a text: the conversation the agent acts for.
  std::optional<std::string> session_id;
  // For ToolBody::prepare, when the conversation, "_zelqaRecoveryCallId" and
  // "_zelqaRecoveryArgsHash" are all texts; else none.
  std::optional<PrepareRecoveryIds> recovery;
  // As ToolBody gives it. Arguments that are no object (null when the call
  // has none) stay as they are, except for ToolBody::placement.
  nlohmann::json body;
};

// Never fails: a member of another type counts as missing, and the
// operation checks the body itself.
ComputeToolCall compute_tool_call(ToolBody shape, const nlohmann::json& arguments);

}  // namespace zelqa::remote::compute
