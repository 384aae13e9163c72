/*
 * Forwards each server call to one account's server set, which it shares ownership of, so the set
 * lives at least as long as this object. Plain requests go to the set itself, the others to free
 * functions that receive it as their first argument; results and errors return unchanged.
 */
#include "remote/execution/account_server_calls.h"

#include <utility>

#include "remote/compute/personal_compute.h"
#include "remote/execution/durable_execution.h"

namespace zelqa::remote::execution {

AccountServerCalls::AccountServerCalls(std::shared_ptr<connection::Servers> servers)
    : servers_(std::move(servers)) {
  // Tests the member, since the parameter has been moved from; the methods below dereference it
  // unchecked.
  ZELQA_ASSERT(servers_, "the server calls need the account's servers");
}

base::Result<nlohmann::json> AccountServerCalls::request(const connection::ServerRequest& request) {
  return servers_->request(request);
}

base::Result<std::optional<std::string>> AccountServerCalls::execution_calls_dir(
    const ExecutionScope& scope, std::string_view recovery_key, std::string_view call_id,
    std::string_view args_hash) {
  // The namespace must be spelled out: inside the class the bare name finds this method and hides
  // the free function.
  return execution::execution_calls_dir(*servers_, scope, recovery_key, call_id, args_hash);
}

base::Result<nlohmann::json> AccountServerCalls::execute_status_or_cancel(
    const ExecutionLookup& lookup, std::string_view action) {
  // A "status" lookup without an execution id lists the scope's records instead of asking a
  // server.
  return execution::execute_status_or_cancel(*servers_, lookup, action);
}

base::Result<nlohmann::json> AccountServerCalls::personal_compute_operation(
    std::string_view server_id, std::string_view operation, const nlohmann::json& body,
    bool agent_call, const std::optional<compute::PrepareRecoveryIds>& recovery) {
  return compute::personal_compute_operation(*servers_, server_id, operation, body, agent_call,
                                             recovery);
}

}  // namespace zelqa::remote::execution
