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
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "account/account_context.h"
#include "agent/launch/runtime.h"
#include "app/app_state.h"
#include "base/clock.h"
#include "base/result.h"
#include "remote/server_command_log.h"
#include "remote/ssh_runtime_pool.h"

namespace zelqa::agent::recovery {

struct RecoveryServices {
  // The registered application state, else null.
  std::function<std::shared_ptr<app::AppState>()> app_state = app::registered_app_state;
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

  // The servers, as the remote subsystem reaches them (account folder, node,
  // client script first).
  std::function<base::Result<std::optional<std::string>>(const std::filesystem::path&, const nlohmann::json&,
                                                         std::string_view, std::string_view, std::string_view)>
      execution_calls_dir;
  std::function<base::Result<nlohmann::json>(const std::filesystem::path&, const std::filesystem::path&,
                                             const std::filesystem::path&, const nlohmann::json&, std::string_view)>
      execute_status_or_cancel;
  // Server id, operation, command, time-out in seconds, whether the user must
  // have selected the server, extra arguments.
  std::function<base::Result<nlohmann::json>(const std::filesystem::path&, const std::filesystem::path&,
                                             const std::filesystem::path&, std::string_view, std::string_view,
                                             std::string_view, std::uint64_t, bool, const nlohmann::json&)>
      ssh_server_request;
  // Server id, operation, body, whether it is an agent's tool call, extra ids.
  std::function<base::Result<nlohmann::json>(const std::filesystem::path&, const std::filesystem::path&,
                                             const std::filesystem::path&, std::string_view, std::string_view,
                                             const nlohmann::json&, bool, const nlohmann::json&)>
      personal_compute_operation;
  std::function<std::filesystem::path()> node_path;
  std::function<std::filesystem::path()> client_script;

  // The run's budget and the time against which a plan's end is judged.
  std::shared_ptr<base::Clock> clock;
  // The whole request for the hub's model list.
  std::chrono::milliseconds models_timeout{15000};
};

// The agent of `dsh` and the registered application state: all that the
// revocation at a sign-in or sign-out needs.
RecoveryServices agent_recovery_services(std::shared_ptr<launch::DshRuntime> dsh);

// The program's own services: the agent's, the account of `account`, the
// billing client, and the servers through the credential store, `pool` and
// `log`.
RecoveryServices desktop_recovery_services(std::shared_ptr<launch::DshRuntime> dsh,
                                           std::shared_ptr<account::AccountContext> account,
                                           std::shared_ptr<remote::SshRuntimePool> pool,
                                           std::shared_ptr<remote::ServerCommandLog> log);

}  // namespace zelqa::agent::recovery
