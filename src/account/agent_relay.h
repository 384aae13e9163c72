#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "base/result.h"

namespace zelqa::account {

class AccountContext;

// What a request the desktop relays to the agent for the signed-in account
// needs: the sign-in's references, the access check, and one agent call of
// `method` with `request`.
struct AgentRelayServices {
  using Call = std::function<base::Result<nlohmann::json>(std::string_view method, nlohmann::json request)>;

  std::function<base::Result<HubAccountRefs>()> refs;
  std::function<base::Result<void>()> access;
  Call rpc;

  // The account of `account_home` (the access check names no authorization),
  // with `rpc` as given.
  static AgentRelayServices of(std::shared_ptr<AccountContext> context, std::filesystem::path account_home, Call rpc);
};

// Relays one request: the sign-in's references are read before and after the
// call and the access check runs before it. An answer that arrives after the
// sign-in changed belongs to another account and is dropped (`changed_text`);
// a failed call answers `unavailable_text`, never the agent's own words.
base::Result<nlohmann::json> relay_for_sign_in(const AgentRelayServices& services, std::string_view method,
                                               nlohmann::json request, std::string_view changed_text,
                                               std::string_view unavailable_text);

}  // namespace zelqa::account
