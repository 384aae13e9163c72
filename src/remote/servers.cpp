/*
 * Assembles one account's server state and forwards calls on it to the free functions that do the
 * work. Requests, executions and compute operations pass the object itself along, so those
 * functions share its store, registry, pool and log. Only runtime_call goes straight to the pool,
 * with the stored node and script paths.
 */
#include "remote/servers.h"

#include <utility>

#include "remote/durable_execution.h"
#include "remote/personal_compute.h"
#include "remote/ssh_runtime.h"

namespace zelqa::remote {

// `setup.store` and `setup.clock` are dereferenced here and must not be null. The registry is
// built over the same store as store_.
Servers::Servers(ServersSetup setup)
    : home_(std::move(setup.home)),
      node_(std::move(setup.node)),
      script_(std::move(setup.script)),
      store_(*setup.store),
      registry_(*setup.store, std::move(setup.scheduling_nodes)),
      pool_(setup.runtime),
      log_(*setup.clock),
      account_refs_(std::move(setup.account_refs)) {}

base::Result<account::HubAccountRefs> Servers::account_refs() const {
  // An unset callback counts as signed out; calling an empty std::function would throw instead.
  if (!account_refs_) return base::fail("UNAUTHORIZED: 请登录");
  return account_refs_();
}

base::Result<nlohmann::json> Servers::runtime_call(const nlohmann::json& request) {
  return ssh_runtime_call(pool_, RuntimePath::pool, node_, script_, request);
}

base::Result<nlohmann::json> Servers::request(const ServerRequest& request) {
  return ssh_server_request(*this, request);
}

base::Result<std::optional<std::string>> Servers::execution_calls_dir(
    const nlohmann::json& arguments, std::string_view recovery_key, std::string_view call_id,
    std::string_view args_hash) {
  // The `remote::` prefix is needed: inside the class the member of the same name hides the free
  // function.
  return remote::execution_calls_dir(*this, arguments, recovery_key, call_id, args_hash);
}

base::Result<nlohmann::json> Servers::execute_status_or_cancel(const nlohmann::json& arguments,
                                                               std::string_view action) {
  return remote::execute_status_or_cancel(*this, arguments, action);
}

base::Result<nlohmann::json> Servers::personal_compute_operation(std::string_view server_id,
                                                                 std::string_view operation,
                                                                 const nlohmann::json& body,
                                                                 bool agent_call,
                                                                 const nlohmann::json& extra_ids) {
  return remote::personal_compute_operation(*this, server_id, operation, body, agent_call,
                                            extra_ids);
}

}  // namespace zelqa::remote
