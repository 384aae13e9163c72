/*
 * Holds one account's server components together and forwards to them: `request` takes the audited
 * route, which comes back to `runtime_call` for the exchange itself.
 */
#include "remote/connection/servers.h"

#include <utility>

#include "remote/connection/ssh_runtime.h"

namespace zelqa::remote::connection {

// The store and clock pointers are dereferenced here, so neither may be null.
Servers::Servers(ServersSetup setup)
    : node_(std::move(setup.node)),
      script_(std::move(setup.script)),
      store_(*setup.store),
      registry_(std::move(setup.home), *setup.store, std::move(setup.scheduling_nodes)),
      pool_(setup.runtime),
      log_(*setup.clock),
      account_refs_(std::move(setup.account_refs)) {}

base::Result<account::HubAccountRefs> Servers::account_refs() const {
  // Calling an empty `std::function` would throw, so a missing reader is answered as not signed
  // in.
  if (!account_refs_) return base::fail("UNAUTHORIZED: 请登录");
  return account_refs_();
}

base::Result<nlohmann::json> Servers::runtime_call(const nlohmann::json& request) {
  return ssh_runtime_call(pool_, RuntimePath::pool, node_, script_, request);
}

base::Result<nlohmann::json> Servers::request(const ServerRequest& request) {
  return ssh_server_request(*this, request);
}

}  // namespace zelqa::remote::connection
