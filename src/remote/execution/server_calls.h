// What code outside the remote subsystem asks of one account's servers: the
// audited request and the durable executions' and personal compute's
// operations over it. `AccountServerCalls` answers for the program over an
// account's `Servers`; a test of a caller may answer in its place.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/compute/compute_tool_call.h"
#include "remote/connection/server_request.h"
#include "remote/execution/execution_call.h"

namespace zelqa::remote::execution {

class ServerCalls {
 public:
  virtual ~ServerCalls() = default;

  // `ssh_server_request` (server_request.h).
  virtual base::Result<nlohmann::json> request(const connection::ServerRequest& request) = 0;
  // `execution_calls_dir` and `execute_status_or_cancel` (durable_execution.h).
  virtual base::Result<std::optional<std::string>> execution_calls_dir(
      const ExecutionScope& scope, std::string_view recovery_key, std::string_view call_id,
      std::string_view args_hash) = 0;
  virtual base::Result<nlohmann::json> execute_status_or_cancel(const ExecutionLookup& lookup,
                                                                std::string_view action) = 0;
  // `personal_compute_operation` (personal_compute.h).
  virtual base::Result<nlohmann::json> personal_compute_operation(
      std::string_view server_id, std::string_view operation, const nlohmann::json& body,
      bool agent_call, const std::optional<compute::PrepareRecoveryIds>& recovery) = 0;
};

}  // namespace zelqa::remote::execution
