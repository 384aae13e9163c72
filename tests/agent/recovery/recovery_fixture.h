// What the recovery tests share: an account's folders in a temporary folder
// with one conversation ("sess-1" in project "proj-1"), the account session,
// a plug-in played by the test (it records every request and answers per
// action), and the servers, billing service and clock as the test sets them.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_services.h"
#include "app/paths.h"
#include "base/clock.h"
#include "remote/execution/server_calls.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::testing {

// The default refs_ and item_of_conversation() both use these refs, so an unchanged item names the
// fixture's own account.
inline constexpr char kAccountRef[] = "acct-ref-1";
inline constexpr char kEpochRef[] = "epoch-ref-1";
// This id and kProject are repeated as literals in the workspace.json text the constructor writes,
// so a change here has to be made there too.
inline constexpr char kSession[] = "sess-1";
inline constexpr char kProject[] = "proj-1";
inline constexpr char kAgentUrl[] = "http://127.0.0.1:9/";

// `base` with the members of `more` set over it.
inline nlohmann::json merged(nlohmann::json base, const nlohmann::json& more) {
  // Members are replaced whole at the top level, nested objects are not merged: {"a":1,"b":2} with
  // {"b":null} gives {"a":1,"b":null}. When `more` is not an object, such as null, `base` comes
  // back unchanged.
  if (more.is_object()) base.update(more);
  return base;
}

using ServerCall = remote::connection::ServerRequest;

// Holds its own strings because the call passes views, which need not outlive it.
struct ComputeCall {
  std::string server_id;
  std::string operation;
  nlohmann::json body;
  bool agent_call = false;
};

// Declared ahead because PlayedServers keeps a reference to it; the method bodies that use its
// fields stand below the class, where it is complete.
class RecoveryFixture;

// The servers as the test plays them: every call is recorded in the fixture
// and answered from its fields.
class PlayedServers final : public remote::execution::ServerCalls {
 public:
  explicit PlayedServers(RecoveryFixture& fixture) : fixture_(fixture) {}
  base::Result<nlohmann::json> request(const remote::connection::ServerRequest& request) override;
  base::Result<std::optional<std::string>> execution_calls_dir(
      const remote::execution::ExecutionScope& scope, std::string_view recovery_key,
      std::string_view call_id, std::string_view args_hash) override;
  base::Result<nlohmann::json> execute_status_or_cancel(
      const remote::execution::ExecutionLookup& lookup, std::string_view action) override;
  base::Result<nlohmann::json> personal_compute_operation(
      std::string_view server_id, std::string_view operation, const nlohmann::json& body,
      bool agent_call, const std::optional<remote::compute::PrepareRecoveryIds>& recovery) override;

 private:
  // Not owned: the fixture must outlive every PlayedServers made from it.
  RecoveryFixture& fixture_;
};

// Test classes inherit this beside ::testing::Test. A test sets the answer fields, hands
// services() to the code under test, then checks the recorded calls. Answers are read at the time
// of each call, so they may still change after services() was taken.
class RecoveryFixture {
 public:
  RecoveryFixture() {
    paths_ = app::derive_app_paths(temp_ / "profile");
    app::create_app_folders(paths_);
    // Has to come before the write, since an ofstream creates no folders. The stream is a
    // temporary, so the file is flushed and closed by the end of its statement.
    std::filesystem::create_directories(paths_.dsh_home / "storages");
    std::ofstream(paths_.dsh_home / "storages" / "workspace.json")
        << R"({"tables":{"workspaces":{"proj-1":{"title":"P","sessionIds":["sess-1"]}}}})";
    session_ = std::make_shared<app::AccountSession>();
    // A copy: a later change to paths_ does not reach the session.
    session_->paths = paths_;
  }

  // The services over the fixture's fields; each may be replaced afterwards.
  recovery::RecoveryServices services() {
    recovery::RecoveryServices services;
    services.session = session_;
    // The callbacks capture `this`, so the returned services must not be used after the fixture is
    // gone.
    services.agent_url = [this]() -> base::Result<std::string> {
      // A test plays an agent that is not running by clearing url_.
      if (url_.empty()) return base::fail("dsh 未运行");
      return url_;
    };
    services.recovery_request = [this](const std::string& url, nlohmann::json request) -> base::Result<nlohmann::json> {
      request_urls_.push_back(url);
      // Recorded before the hook and the answer, so failed requests are counted too and
      // on_request_ already finds the request in requests_.
      requests_.push_back(request);
      const std::string action = request.value("action", "");
      // Runs before the lookup, so the hook can still set or change the answer to this very
      // request.
      if (on_request_) on_request_(action);
      const auto answer = answers_.find(action);
      // An action without an entry succeeds, so a test lists only the answers that matter to it.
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
    // Each services() call makes a new object, but all of them record into the same fixture.
    services.servers = std::make_shared<PlayedServers>(*this);
    // The clock is shared, so moving clock_ later also moves the time these services see. Putting
    // another clock into clock_ does not reach services already built.
    services.clock = clock_;
    return services;
  }

  // The pending item's members that name this account and conversation.
  static nlohmann::json item_of_conversation() {
    return {{"accountRef", kAccountRef}, {"sessionId", kSession}, {"projectId", kProject}};
  }

  // The requests of one action, in order.
  std::vector<nlohmann::json> requests_of(std::string_view action) const {
    // Returns copies, so the result stays as it was when more requests arrive.
    std::vector<nlohmann::json> found;
    for (const auto& request : requests_) {
      if (request.value("action", "") == action) found.push_back(request);
    }
    return found;
  }

  // Declared first and so destroyed last, after the members that hold paths inside it.
  zelqa::testing::TempDir temp_;
  app::AppPaths paths_;
  std::shared_ptr<app::AccountSession> session_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::string url_ = kAgentUrl;
  account::HubAccountRefs refs_{kAccountRef, kEpochRef};
  account::HubCredentials credentials_;
  nlohmann::json billing_answer_ = nlohmann::json::object();
  // Empty means a successful lookup that found no folder, not a failed one.
  std::optional<std::string> receipt_;
  nlohmann::json execution_status_ = nlohmann::json::object();
  // While unset, every server request fails; assigning nullptr brings that back.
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

inline base::Result<nlohmann::json> PlayedServers::request(
    const remote::connection::ServerRequest& request) {
  fixture_.server_calls_.push_back(request);
  // The handler receives a reference to the recorded element, so it must not add to or clear
  // server_calls_ while still using it.
  if (fixture_.server_) return fixture_.server_(fixture_.server_calls_.back());
  return base::fail("服务器不存在");
}

// The ids as the tool's arguments carry them, for the record of a call.
inline nlohmann::json tool_arguments(const remote::execution::ExecutionScope& scope,
                                     const std::optional<std::string>& execution_id = {}) {
  // Starts as an object so that a scope without ids gives {} and not null. Absent ids are left
  // out: a scope with only server "srv-1" gives {"serverId":"srv-1"}.
  nlohmann::json arguments = nlohmann::json::object();
  if (scope.server_id) arguments["serverId"] = *scope.server_id;
  if (scope.session_id) arguments["_sessionId"] = *scope.session_id;
  if (execution_id) arguments["executionId"] = *execution_id;
  return arguments;
}

inline base::Result<std::optional<std::string>> PlayedServers::execution_calls_dir(
    const remote::execution::ExecutionScope& scope, std::string_view recovery_key,
    std::string_view call_id, std::string_view args_hash) {
  fixture_.receipt_lookups_.push_back({{"arguments", tool_arguments(scope)},
                                       {"key", recovery_key},
                                       {"callId", call_id},
                                       {"argsHash", args_hash}});
  return fixture_.receipt_;
}

inline base::Result<nlohmann::json> PlayedServers::execute_status_or_cancel(
    const remote::execution::ExecutionLookup& lookup, std::string_view action) {
  // The action is only recorded; a status query and a cancel get the same answer.
  fixture_.status_requests_.push_back(
      {{"arguments", tool_arguments(lookup.scope, lookup.execution_id)}, {"action", action}});
  return fixture_.execution_status_;
}

inline base::Result<nlohmann::json> PlayedServers::personal_compute_operation(
    std::string_view server_id, std::string_view operation, const nlohmann::json& body,
    bool agent_call, const std::optional<remote::compute::PrepareRecoveryIds>&) {
  // The recovery ids are not recorded, so a test cannot check them through compute_calls_. Every
  // operation succeeds with an empty object.
  fixture_.compute_calls_.push_back(
      {std::string(server_id), std::string(operation), body, agent_call});
  return nlohmann::json::object();
}

}  // namespace zelqa::agent::testing
