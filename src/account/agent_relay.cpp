/*
 * Relays one call for a sign-in, handing over the reply only when the account references read
 * before and after it agree. The steps are plain callables, two of which `of` binds to the account
 * functions.
 */
#include "account/agent_relay.h"

#include <string>
#include <utility>

#include "account/account_context.h"

namespace zelqa::account {

AgentRelayServices AgentRelayServices::of(std::shared_ptr<AccountContext> context, std::filesystem::path account_home,
                                          Call rpc) {
  AgentRelayServices services;
  // Capturing the shared pointer by value keeps the context alive as long as the callable.
  services.refs = [context, account_home] { return hub_account_refs(*context, account_home); };
  services.access = [context, account_home]() -> base::Result<void> {
    TRY(ensure_hub_access(*context, account_home, ""));
    return base::ok();
  };
  services.rpc = std::move(rpc);
  return services;
}

base::Result<nlohmann::json> relay_for_sign_in(const AgentRelayServices& services, std::string_view method,
                                               nlohmann::json request, std::string_view changed_text,
                                               std::string_view unavailable_text) {
  TRY_ASSIGN(const HubAccountRefs before, services.refs());
  TRY(services.access());
  // A failed reply is not returned yet, so that an account switch during the call is reported
  // ahead of an unavailable agent.
  const auto reply = services.rpc(method, std::move(request));
  TRY_ASSIGN(const HubAccountRefs after, services.refs());
  if (after != before) return base::fail(std::string(changed_text));
  if (!reply) return base::fail(std::string(unavailable_text));
  return *reply;
}

}  // namespace zelqa::account
