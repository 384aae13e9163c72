/*
 * Binds the recovery's replaceable functions to the running program, in two layers. The first
 * fills in the session, the agent's address and requests, and the clock; the second starts from
 * that and adds the account, billing and servers. Services built by the first layer alone leave
 * those functions empty, so they suit the revocation but not a full run.
 */
#include "agent/recovery/recovery_services.h"

#include <utility>

#include "agent/recovery/recovery_request.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "billing/billing_dispatch.h"
#include "remote/execution/account_server_calls.h"

namespace zelqa::agent::recovery {

RecoveryServices agent_recovery_services(std::shared_ptr<launch::DshRuntime> dsh,
                                         std::shared_ptr<const app::AccountSession> session) {
  RecoveryServices services;
  services.session = std::move(session);
  // The lambdas hold `dsh` by shared pointer, so the runtime lives as long as any copy of these
  // services.
  services.agent_url = [dsh] { return rpc::running_dsh_url(*dsh); };
  services.recovery_request = [dsh](const std::string& url, nlohmann::json request) {
    return recovery_request(*dsh, url, std::move(request));
  };
  // The clock is a process-wide instance that is not owned here, hence the deleter that does
  // nothing.
  services.clock = std::shared_ptr<base::Clock>(&base::SystemClock::instance(), [](base::Clock*) {});
  return services;
}

RecoveryServices desktop_recovery_services(std::shared_ptr<launch::DshRuntime> dsh,
                                           std::shared_ptr<const app::AccountSession> session,
                                           std::shared_ptr<account::AccountContext> account,
                                           std::shared_ptr<remote::connection::Servers> servers) {
  RecoveryServices services = agent_recovery_services(std::move(dsh), std::move(session));
  services.account_refs = [account](const std::filesystem::path& root) {
    return account::hub_account_refs(*account, root);
  };
  services.hub_account = [account](const std::filesystem::path& root) {
    return account::current_hub_account(*account, root);
  };
  services.billing = billing::billing_dispatch;
  if (servers)
    services.servers = std::make_shared<remote::execution::AccountServerCalls>(std::move(servers));
  return services;
}

}  // namespace zelqa::agent::recovery
