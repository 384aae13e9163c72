// What the recovery tests share: an account's folders in a temporary folder
// with one conversation ("sess-1" in project "proj-1"), the registered state,
// a plug-in played by the test (it records every request and answers per
// action), and the servers, billing service and clock as the test sets them.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_services.h"
#include "app/paths.h"
#include "base/clock.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::testing {

inline constexpr char kAccountRef[] = "acct-ref-1";
inline constexpr char kEpochRef[] = "epoch-ref-1";
inline constexpr char kSession[] = "sess-1";
inline constexpr char kProject[] = "proj-1";
inline constexpr char kAgentUrl[] = "http://127.0.0.1:9/";

// `base` with the members of `more` set over it.
inline nlohmann::json merged(nlohmann::json base, const nlohmann::json& more) {
  if (more.is_object()) base.update(more);
  return base;
}

struct ServerCall {
  std::string server_id;
  std::string operation;
  std::string command;
  std::uint64_t timeout = 0;
  bool selected_only = false;
  nlohmann::json extra;
};

struct ComputeCall {
  std::string server_id;
  std::string operation;
  nlohmann::json body;
  bool agent_call = false;
};

class RecoveryFixture {
 public:
  RecoveryFixture() {
    paths_ = app::derive_app_paths(temp_ / "profile");
    app::create_app_folders(paths_);
    std::filesystem::create_directories(paths_.dsh_home / "storages");
    std::ofstream(paths_.dsh_home / "storages" / "workspace.json")
        << R"({"tables":{"workspaces":{"proj-1":{"title":"P","sessionIds":["sess-1"]}}}})";
    state_ = std::make_shared<app::AppState>();
    state_->paths = paths_;
  }

  // The services over the fixture's fields; each may be replaced afterwards.
  recovery::RecoveryServices services() {
    recovery::RecoveryServices services;
    services.app_state = [this] { return state_; };
    services.agent_url = [this]() -> base::Result<std::string> {
      if (url_.empty()) return base::fail("dsh 未运行");
      return url_;
    };
    services.recovery_request = [this](const std::string& url, nlohmann::json request) -> base::Result<nlohmann::json> {
      request_urls_.push_back(url);
      requests_.push_back(request);
      const std::string action = request.value("action", "");
      if (on_request_) on_request_(action);
      const auto answer = answers_.find(action);
      if (answer == answers_.end()) return nlohmann::json{{"ok", true}};
      if (answer->second.is_string()) return base::fail(answer->second.get<std::string>());
      return answer->second;
    };
    services.account_refs = [this](const std::filesystem::path&) -> base::Result<account::HubAccountRefs> {
      return refs_;
    };
    services.hub_account = [this](const std::filesystem::path&) -> base::Result<account::HubCredentials> {
      return credentials_;
    };
    services.billing = [this](const std::filesystem::path&, std::string_view action,
                              const nlohmann::json& body) -> base::Result<nlohmann::json> {
      billing_calls_.push_back({{"action", action}, {"body", body}});
      return billing_answer_;
    };
    services.execution_calls_dir = [this](const std::filesystem::path&, const nlohmann::json& arguments,
                                          std::string_view key, std::string_view call, std::string_view hash)
        -> base::Result<std::optional<std::string>> {
      receipt_lookups_.push_back({{"arguments", arguments}, {"key", key}, {"callId", call}, {"argsHash", hash}});
      return receipt_;
    };
    services.execute_status_or_cancel = [this](const std::filesystem::path&, const std::filesystem::path&,
                                               const std::filesystem::path&, const nlohmann::json& arguments,
                                               std::string_view action) -> base::Result<nlohmann::json> {
      status_requests_.push_back({{"arguments", arguments}, {"action", action}});
      return execution_status_;
    };
    services.ssh_server_request = [this](const std::filesystem::path&, const std::filesystem::path&,
                                         const std::filesystem::path&, std::string_view server_id,
                                         std::string_view operation, std::string_view command, std::uint64_t timeout,
                                         bool selected_only, const nlohmann::json& extra) -> base::Result<nlohmann::json> {
      server_calls_.push_back({std::string(server_id), std::string(operation), std::string(command), timeout,
                               selected_only, extra});
      if (server_) return server_(server_calls_.back());
      return base::fail("服务器不存在");
    };
    services.personal_compute_operation = [this](const std::filesystem::path&, const std::filesystem::path&,
                                                 const std::filesystem::path&, std::string_view server_id,
                                                 std::string_view operation, const nlohmann::json& body,
                                                 bool agent_call, const nlohmann::json&) -> base::Result<nlohmann::json> {
      compute_calls_.push_back({std::string(server_id), std::string(operation), body, agent_call});
      return nlohmann::json::object();
    };
    services.node_path = [] { return std::filesystem::path("node"); };
    services.client_script = [] { return std::filesystem::path("client.cjs"); };
    services.clock = clock_;
    return services;
  }

  // The pending item's members that name this account and conversation.
  static nlohmann::json item_of_conversation() {
    return {{"accountRef", kAccountRef}, {"sessionId", kSession}, {"projectId", kProject}};
  }

  // The requests of one action, in order.
  std::vector<nlohmann::json> requests_of(std::string_view action) const {
    std::vector<nlohmann::json> found;
    for (const auto& request : requests_) {
      if (request.value("action", "") == action) found.push_back(request);
    }
    return found;
  }

  zelqa::testing::TempDir temp_;
  app::AppPaths paths_;
  std::shared_ptr<app::AppState> state_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::string url_ = kAgentUrl;
  account::HubAccountRefs refs_{kAccountRef, kEpochRef};
  account::HubCredentials credentials_;
  nlohmann::json billing_answer_ = nlohmann::json::object();
  std::optional<std::string> receipt_;
  nlohmann::json execution_status_ = nlohmann::json::object();
  std::function<base::Result<nlohmann::json>(const ServerCall&)> server_;
  std::function<void(const std::string&)> on_request_;
  // Per action: the answer (a string is an error text).
  std::map<std::string, nlohmann::json> answers_;

  std::vector<std::string> request_urls_;
  std::vector<nlohmann::json> requests_;
  std::vector<nlohmann::json> billing_calls_;
  std::vector<nlohmann::json> receipt_lookups_;
  std::vector<nlohmann::json> status_requests_;
  std::vector<ServerCall> server_calls_;
  std::vector<ComputeCall> compute_calls_;
};

}  // namespace zelqa::agent::testing
