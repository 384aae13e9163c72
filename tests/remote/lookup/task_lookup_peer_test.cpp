// The task lookup end to end: `ssh_task_lookup` on a real account home,
// through the installed SSH client script run by the program's Node, against
// the sshd peer signing in to the second account of the SSH tests' fixture.
// That account's real home holds the state store of real runner runs
// (runner_state.py); the status program runs with the server's own python3.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "peers/runner_state.h"
#include "peers/sshd_peer.h"
#include "remote/compute/task_lookup.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Eq;
using testing::FailsWith;

constexpr char kServerId[] = "srv";
constexpr char kAccountRef[] = "abababababababababababababababababababababababababababababababab";
constexpr char kOtherAccountRef[] =
    "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";
constexpr char kCallId[] = "call-7";
constexpr char kArgsHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json context(const std::string& project, const std::string& session) {
  return {{"projectId", project},
          {"projectName", "项目"},
          {"sessionId", session},
          {"sessionName", "对话"}};
}

class TaskLookupThroughSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][1];
    remote_home_ = account_["home"].get<std::string>();
    fs::remove_all(remote_home_ / "zelqa");
    // The runner would keep using an older version's store left here.
    fs::remove_all(remote_home_ / ".local" / "share" / "kavrel-personal");
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    ASSERT_TRUE(save_ssh_hosts(
        home_, std::vector{peer_->registered_host(kServerId, "peer", account_["user"])}));
    ASSERT_TRUE(
        store_ssh_secret(store_, kServerId,
                         {.password = account_["password"], .private_key = "", .passphrase = ""}));
    write_projects({{"proj-1", {"sess-1"}}, {"proj-2", {"sess-2"}}});
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    fs::remove_all(remote_home_ / "zelqa");
  }

  void write_projects(const std::map<std::string, std::vector<std::string>>& projects) {
    json workspaces = json::object();
    for (const auto& [id, sessions] : projects)
      workspaces[id] = {{"title", id}, {"sessionIds", sessions}};
    testing::write_text(home_ / "dsh-home" / "storages" / "workspace.json",
                        json{{"tables", {{"workspaces", workspaces}}}}.dump());
  }

  // Real runner state in the account's home: the tasks submitted and settled,
  // then the statements run; what runner_state.py reports.
  json runner_state(const json& wanted) {
    return testing::runner_state(ZELQA_TEST_PYTHON3, ZELQA_RUNNER_STATE, account_["user"], remote_home_.string(), wanted);
  }

  base::Result<json> lookup(const json& extra = json::object()) {
    json arguments = {{"serverId", kServerId}, {"id", "task-1"}, {"_sessionId", "sess-1"}};
    if (extra.is_object()) arguments.update(extra);
    TRY_ASSIGN(const auto request, compute::task_lookup_request(arguments));
    return compute::ssh_task_lookup(servers_, reader_, request);
  }

  // The answer's state, or the error text.
  static std::string state_of(const base::Result<json>& answer) {
    if (!answer) return answer.error().message;
    return answer->value("state", "<no state>");
  }

  std::vector<json> log_lines() const {
    std::vector<json> lines;
    std::istringstream text(testing::read_text(home_ / "logs" / "server-commands.jsonl"));
    for (std::string line; std::getline(text, line);)
      lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }

  json account_;
  fs::path remote_home_;
  std::unique_ptr<testing::SshdPeer> peer_;
  testing::TempDir temp_;
  fs::path home_ = temp_.path() / "account";
  os::MemoryCredentialStore store_;
  Servers servers_{ServersSetup{
      .home = home_, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_}};
  std::string account_ref_ = kAccountRef;
  // Runs before each read of the account after the first: what changes
  // while the lookup is under way.
  std::function<void()> meanwhile_;
  int reads_ = 0;
  AccountRefsReader reader_ = [this]() -> base::Result<account::HubAccountRefs> {
    if (reads_++ > 0 && meanwhile_) meanwhile_();
    return account::HubAccountRefs{account_ref_, "epoch-1"};
  };
};

// A settled task of the signed-in account, asked for from its conversation,
// comes back with its stored state and time; the request is the agent's on
// the control lane, logged under its audit text. Asked by another account,
// from a conversation of another project, or for an unknown id, the answer
// is "unknown" with nothing else.
TEST_F(TaskLookupThroughSsh, OwnTaskOnlyIsShown) {
  const json task = {{"id", "task-1"},
                     {"image", "host:direct"},
                     {"argv", json::array({"true"})},
                     {"cpu", 1},
                     {"memoryMb", 256},
                     {"timeoutSeconds", 60},
                     {"account", kAccountRef},
                     {"context", context("proj-1", "sess-1")}};
  const json state = runner_state({{"tasks", json::array({task})}});
  ASSERT_TRUE(state.is_object());
  const auto mine = lookup();
  ASSERT_TRUE(mine.has_value()) << mine.error().message;
  EXPECT_EQ(*mine, (json{{"id", "task-1"},
                         {"state", "succeeded"},
                         {"detail", ""},
                         {"lastUpdated", state["updated"]["task-1"]},
                         {"liveVerified", false}}));

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["actor"], "model");
  EXPECT_EQ(lines[0]["sessionId"], "sess-1");
  EXPECT_EQ(lines[0]["timeoutSeconds"], 20);
  EXPECT_EQ(lines[0]["commandSha256"], base::sha256_hex(compute::kTaskLookupAuditText));
  EXPECT_EQ(lines[1]["command"], compute::kTaskLookupAuditText);
  EXPECT_EQ(lines[2]["exitCode"], 0);

  const json unknown = {{"id", "task-1"},
                        {"state", "unknown"},
                        {"detail", nullptr},
                        {"lastUpdated", nullptr},
                        {"liveVerified", false}};
  account_ref_ = kOtherAccountRef;
  EXPECT_THAT(lookup(), testing::HoldsValue(Eq(unknown)));
  account_ref_ = kAccountRef;
  EXPECT_THAT(lookup({{"_sessionId", "sess-2"}}), testing::HoldsValue(Eq(unknown)));
  json unknown_other = unknown;
  unknown_other["id"] = "task-2";
  EXPECT_THAT(lookup({{"id", "task-2"}}), testing::HoldsValue(Eq(unknown_other)));
}

// "prepareOrigin" makes the lookup one of an environment preparation: an
// object's call id, argument digest and request id reach the program, which
// finds the task they started; any other value asks with none and finds
// nothing.
TEST_F(TaskLookupThroughSsh, EnvironmentPreparationOfTheCallThatStartedIt) {
  const json scopes = runner_state({{"scopes", json::array({kAccountRef})}})["scope"];
  ASSERT_TRUE(scopes.is_object());
  const std::string scope = scopes[kAccountRef];
  const std::string owner =
      base::sha256_hex(json::array({"zelqa-prepare-origin-v2", scope, kAccountRef, "proj-1",
                                    "sess-1", "env-1", "req-1", kCallId, kArgsHash})
                           .dump());
  // One [statement, parameters] pair each.
  auto statement = [](const char* sql, json parameters) {
    return json::array({sql, std::move(parameters)});
  };
  json sql = json::array();
  sql.push_back(
      statement("INSERT INTO workflow_environment_tasks (id, workflow, request, state, detail, "
                "created, updated) "
                "VALUES ('env-1', 'wf', ?, 'running', '正在准备环境', 1.0, 7.25)",
                json::array({json{{"_account", kAccountRef}}.dump()})));
  sql.push_back(
      statement("INSERT INTO environment_task_control (task_id, scope) VALUES ('env-1', ?)",
                json::array({scope})));
  sql.push_back(
      statement("INSERT INTO environment_requests (scope, request_id, digest, task_id) VALUES (?, "
                "'req-1', 'd', 'env-1')",
                json::array({scope})));
  sql.push_back(statement(
      "CREATE TABLE zelqa_prepare_origins (task_id TEXT PRIMARY KEY, owner TEXT NOT NULL)",
      json::array()));
  sql.push_back(statement("INSERT INTO zelqa_prepare_origins (task_id, owner) VALUES ('env-1', ?)",
                          json::array({owner})));
  runner_state({{"sql", sql}});

  const json origin = {
      {"callId", kCallId}, {"argsHash", kArgsHash}, {"requestId", "req-1"}, {"other", 1}};
  EXPECT_THAT(lookup({{"id", "env-1"}, {"prepareOrigin", origin}}),
              testing::HoldsValue(Eq(json{{"id", "env-1"},
                                          {"state", "running"},
                                          {"detail", "正在准备环境"},
                                          {"lastUpdated", 7.25},
                                          {"liveVerified", false}})));
  json other_call = origin;
  other_call["callId"] = "call-8";
  for (const json& other : {json(true), json(nullptr), other_call}) {
    SCOPED_TRACE(other.dump());
    EXPECT_EQ(state_of(lookup({{"id", "env-1"}, {"prepareOrigin", other}})), "unknown");
  }
  // Without "prepareOrigin" the id is looked for among the analysis tasks.
  EXPECT_EQ(state_of(lookup({{"id", "env-1"}})), "unknown");
}

// The account or the conversation's project changing while the lookup is
// under way fails it; so does a server the user has not selected, before
// anything is sent.
TEST_F(TaskLookupThroughSsh, ChangesDuringTheLookupAndUnselectedServers) {
  meanwhile_ = [this] { account_ref_ = kOtherAccountRef; };
  EXPECT_THAT(lookup(), FailsWith(Eq(compute::kTaskStatusUncheckedText)));
  account_ref_ = kAccountRef;
  meanwhile_ = [this] { write_projects({{"proj-1", {}}, {"proj-3", {"sess-1"}}}); };
  reads_ = 0;
  EXPECT_THAT(lookup(), FailsWith(Eq(compute::kTaskStatusUncheckedText)));
  meanwhile_ = nullptr;
  EXPECT_EQ(state_of(lookup()), "unknown");

  records::Host unselected = peer_->registered_host(kServerId, "peer", account_["user"]);
  unselected.selected = false;
  ASSERT_TRUE(save_ssh_hosts(home_, std::vector{unselected}));
  const auto sign_ins = peer_->accepted_sign_ins();
  EXPECT_THAT(lookup(), FailsWith(Eq(kServerNotSelectedText)));
  EXPECT_EQ(peer_->accepted_sign_ins(), sign_ins);
}

}  // namespace
}  // namespace zelqa::remote::connection
