// The arguments of the "execute", "execute_status" and "execute_cancel"
// tools, decoded once where the call comes in (the tool server) into typed
// values; everything below takes these, never the arguments themselves. The
// agent's shell adds the conversation ("_sessionId") and, for a repeated
// call, its recovery ids to what the model sent. The program's own callers
// (the recovery of interrupted work, the archive's export) build the values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "remote/execution/execution_receipts.h"

namespace zelqa::remote::execution {

inline constexpr std::int64_t kDefaultWaitSeconds = 900;

// The executions of one server for one conversation; either may be missing,
// and names the scope as null then.
struct ExecutionScope {
  std::optional<std::string> server_id;   // "serverId"
  std::optional<std::string> session_id;  // "_sessionId"
};

// One "execute": the command and its scope, the caller's words on it, the id
// the call names, how long to wait and the recovery ids of a repeated call.
struct ExecuteCall {
  ExecutionScope scope;
  std::string command;
  std::optional<std::string> description;
  std::optional<std::string> execution_id;
  // 0: no limit.
  std::int64_t wait_seconds = kDefaultWaitSeconds;
  std::optional<RecoveryIds> recovery;
};

// One "execute_status" or "execute_cancel": the scope and the execution it
// names, if any.
struct ExecutionLookup {
  ExecutionScope scope;
  std::optional<std::string> execution_id;
};

// An id or text of these as the records, the scope and the log hold it: the
// text, or null when missing.
nlohmann::json id_json(const std::optional<std::string>& text);

// The arguments of "execute", checked in this order: "command" (a text,
// not blank: kCommandMissingText; at most 4 MiB and without NUL:
// kCommandTooLargeText), the recovery ids (recovery_ids_from_args), then the
// scope (execution_lookup's rules) and "description", a text or missing.
// "executionId" is a text or counts as missing; "timeoutSeconds" is a whole
// number not below 0, anything else waits kDefaultWaitSeconds. Arguments
// that are no object have no members.
base::Result<ExecuteCall> execute_call(const nlohmann::json& arguments);

// The arguments of "execute_status" and "execute_cancel": "serverId"
// (kServerIdMissingText for a value that is no text), "_sessionId" (a text;
// another value fails naming the field), both missing when absent or null,
// and "executionId", a text or counts as missing.
base::Result<ExecutionLookup> execution_lookup(const nlohmann::json& arguments);

}  // namespace zelqa::remote::execution
