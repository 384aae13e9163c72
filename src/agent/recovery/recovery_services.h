// What the recovery of the agent's interrupted work uses of the program
// around it, each a replaceable function so that a test can play the agent's
// plug-in, the account, the billing service or a server. The desktop fills
// it with `desktop_recovery_services`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/access_check.h"
#include "account/account_context.h"
#include "agent/launch/runtime.h"
#include "app/account_session.h"
#include "base/clock.h"
#include "base/result.h"
#include "remote/connection/servers.h"
#include "remote/execution/server_calls.h"

namespace zelqa::agent::recovery {

struct RecoveryServices {
  // The account's session.
  std::shared_ptr<const app::AccountSession> session;
  // The agent's address as its status holds it, or its error text.
  std::function<base::Result<std::string>()> agent_url;
  // One "zelqa-recovery/request" to the agent at `url` (the token added).
  std::function<base::Result<nlohmann::json>(const std::string& url, nlohmann::json request)> recovery_request;
  // The account references and the same-account check of an account folder.
  std::function<base::Result<account::HubAccountRefs>(const std::filesystem::path&)> account_refs;
  std::function<base::Result<account::HubCredentials>(const std::filesystem::path&)> hub_account;
  // One billing action of the account folder.
  std::function<base::Result<nlohmann::json>(const std::filesystem::path&, std::string_view, const nlohmann::json&)>
      billing;

  // The account's servers.
  std::shared_ptr<remote::execution::ServerCalls> servers;

  // The run's budget and the time against which a plan's end is judged.
  std::shared_ptr<base::Clock> clock;
  // The whole request for the hub's model list.
  std::chrono::milliseconds models_timeout{15000};
};

// The agent of `dsh` and the account's session: all that the revocation at
// a sign-in or sign-out needs.
RecoveryServices agent_recovery_services(std::shared_ptr<launch::DshRuntime> dsh,
                                         std::shared_ptr<const app::AccountSession> session);

// The program's own services: the agent's, the account of `account`, the
// billing client, and the account's `servers`.
RecoveryServices desktop_recovery_services(std::shared_ptr<launch::DshRuntime> dsh,
                                           std::shared_ptr<const app::AccountSession> session,
                                           std::shared_ptr<account::AccountContext> account,
                                           std::shared_ptr<remote::connection::Servers> servers);

}  // namespace zelqa::agent::recovery
