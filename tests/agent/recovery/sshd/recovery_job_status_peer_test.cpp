// The recovery of interrupted workflow and preparation calls against the
// state of real runner runs: the second account of the SSH tests' fixture
// holds in its real home the store that the runner itself made
// (tests/remote/lookup/runner_state.py submits the tasks as that account,
// then adjusts their rows), and recovery reads it through the installed SSH
// client script, run by the program's Node, against the sshd peer, with the
// server's own python3. The tests hold a lock on that home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/recovery/recovery_ssh_calls.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "peers/runner_state.h"
#include "peers/sshd_peer.h"
#include "recovery_fixture.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/account_server_calls.h"
#include "testing/files.h"
#include "testing/run_process.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The runner takes only account references of 64 hexadecimal digits.
constexpr char kRunnerAccount[] =
    "abababababababababababababababababababababababababababababababab";
constexpr char kOtherAccount[] = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";
constexpr char kArgsHash[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json context_of(const std::string& session) {
  return {{"projectId", testing::kProject},
          {"projectName", "项目"},
          {"sessionId", session},
          {"sessionName", "对话"}};
}

// A task that ends at once, submitted by `account` from `session`.
json task(const std::string& id, const std::string& account = kRunnerAccount,
          const std::string& session = testing::kSession) {
  return {{"id", id},
          {"image", "host:direct"},
          {"argv", json::array({"true"})},
          {"cpu", 1},
          {"memoryMb", 256},
          {"timeoutSeconds", 60},
          {"account", account},
          {"context", context_of(session)}};
}

json statement(const char* sql, json parameters = json::array()) {
  return json::array({sql, std::move(parameters)});
}

json job_tool(std::string name, const json& fields) {
  return testing::merged({{"name", "mcp__kavrel_ssh__" + std::move(name)}, {"serverId", "srv-1"}},
                         fields);
}

struct FileFacts {
  std::string bytes;
  timespec modified{};
  bool operator==(const FileFacts& other) const {
    return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileFacts facts_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return {base::read_whole_file(file).value_or(""), info.st_mtim};
}

class RecoveryOfRunnerTasks : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  void SetUp() override {
    const json facts = zelqa::testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][1];
    remote_home_ = account_["home"].get<std::string>();
    clear_runner_state();
    auto peer = zelqa::testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    ASSERT_TRUE(remote::connection::save_ssh_hosts(
        paths_.root, std::vector{peer_->registered_host("srv-1", "peer", account_["user"])}));
    ASSERT_TRUE(remote::connection::store_ssh_secret(
        store_, "srv-1", {.password = account_["password"], .private_key = "", .passphrase = ""}));
    servers_ = std::make_shared<remote::connection::Servers>(remote::connection::ServersSetup{
        .home = paths_.root, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_});
    refs_ = {kRunnerAccount, testing::kEpochRef};
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    clear_runner_state();
  }

  // Both runner roots go, the older one included: the task lookup's tests
  // share this home and would otherwise keep finding it.
  void clear_runner_state() {
    fs::remove_all(remote_home_ / "zelqa");
    fs::remove_all(remote_home_ / ".local" / "share" / "kavrel-personal");
  }

  // Real runner state in the account's home (runner_state.py's input and
  // its report).
  json runner_state(const json& wanted) {
    return zelqa::testing::runner_state(ZELQA_TEST_PYTHON3, ZELQA_RUNNER_STATE, account_["user"], remote_home_.string(), wanted);
  }

  std::optional<SshCallState> verify(const json& tool, const json& item_changes = json::object()) {
    auto services = this->services();
    services.servers = std::make_shared<remote::execution::AccountServerCalls>(servers_);
    json item = testing::merged(item_of_conversation(), {{"accountRef", kRunnerAccount}});
    return recover_ssh_calls(services, paths_, testing::merged(item, item_changes), tool);
  }

  std::vector<json> log_lines() const {
    std::vector<json> lines;
    std::istringstream text(
        zelqa::testing::read_text(paths_.root / "logs" / "server-commands.jsonl"));
    for (std::string line; std::getline(text, line);)
      lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }

  json account_;
  fs::path remote_home_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<zelqa::testing::SshdPeer> peer_;
  std::shared_ptr<remote::connection::Servers> servers_;
};

// Tasks the runner ran for this account and conversation, then stopped,
// queued, failed or left as it finished them, and an environment
// preparation recorded as the runner records them: each reads back with its
// mapped state and summary, a confirmed plan yields its digest, and whatever
// is another account's, conversation's or call's tells nothing. The store
// is the same file after every read, and the log holds the audit text in
// place of the program.
TEST_F(RecoveryOfRunnerTasks, JobsAndPreparationsOfTheRunnersStore) {
  json tasks = json::array({task("job-7"), task("job-63"), task("job-8"), task("job-9"),
                            task("done-1"), task("job-other", kOtherAccount),
                            task("job-elsewhere", kRunnerAccount, "sess-2")});
  const json made = runner_state({{"tasks", tasks}, {"scopes", json::array({kRunnerAccount})}});
  ASSERT_TRUE(made.is_object());
  const std::string scope = made["scope"][kRunnerAccount];
  const fs::path database = fs::path(made["root"].get<std::string>()) / "state.sqlite";

  const json plan = {{"id", "job-7"},
                     {"context", context_of(testing::kSession)},
                     {"steps", json::array({"align", "计数"})},
                     {"threads", 4}};
  // The runner's digest of a plan: compact JSON with sorted keys.
  const std::string digest = base::sha256_hex(plan.dump());
  const std::string short_digest = digest.substr(0, 63);
  const std::string owner = base::sha256_hex(
      json::array({"zelqa-prepare-origin-v2", scope, kRunnerAccount, testing::kProject,
                   testing::kSession, "task-1", "req-1", "c1", kArgsHash})
          .dump());
  std::string long_detail;
  for (int i = 0; i < 2000; ++i) long_detail += "日";
  const char* stop_with_plan =
      "UPDATE jobs SET state = 'interrupted', detail = ?, spec = json_set(spec, '$.workflow', "
      "json(?)) WHERE id = ?";
  json sql = json::array({
      statement(stop_with_plan,
                {"stopped at step 2", json{{"id", "job-7"}, {"digest", digest}}.dump(), "job-7"}),
      statement(stop_with_plan,
                {nullptr, json{{"id", "job-63"}, {"digest", short_digest}}.dump(), "job-63"}),
      statement("CREATE TABLE workflow_plans (id TEXT PRIMARY KEY, digest TEXT, plan TEXT, "
                "confirmed INTEGER, created REAL)"),
      statement("INSERT INTO workflow_plans (id, digest, plan, confirmed, created) "
                "VALUES (?, ?, ?, 1, 1.0)",
                {"job-7", digest, plan.dump()}),
      statement("INSERT INTO workflow_plans (id, digest, plan, confirmed, created) "
                "VALUES (?, ?, ?, 1, 1.0)",
                {"job-63", short_digest, plan.dump()}),
      statement("UPDATE jobs SET state = 'queued', detail = NULL WHERE id = 'job-8'"),
      statement("UPDATE jobs SET state = 'failed', detail = ? WHERE id = 'job-9'", {long_detail}),
      statement("INSERT INTO workflow_environment_tasks (id, workflow, request, state, detail, "
                "created, updated) VALUES ('task-1', 'wf', ?, 'preparing', NULL, 1.0, 2.0)",
                {json{{"_account", kRunnerAccount}}.dump()}),
      statement("INSERT INTO environment_task_control (task_id, scope) VALUES ('task-1', ?)",
                {scope}),
      statement("INSERT INTO environment_requests (scope, request_id, digest, task_id) "
                "VALUES (?, 'req-1', 'd', 'task-1')",
                {scope}),
      statement(
          "CREATE TABLE zelqa_prepare_origins (task_id TEXT PRIMARY KEY, owner TEXT NOT NULL)"),
      statement("INSERT INTO zelqa_prepare_origins (task_id, owner) VALUES ('task-1', ?)", {owner}),
  });
  ASSERT_TRUE(runner_state({{"sql", sql}}).is_object());
  const FileFacts before = facts_of(database);

  struct Case {
    std::string name;
    json tool;
    json item_changes;
    std::optional<SshCallState> expected;
  };
  const json prepare = {{"callId", "c1"}, {"argsHash", kArgsHash}};
  const std::vector<Case> cases = {
      {"confirmed plan",
       job_tool("workflow_resume", {{"jobId", "job-7"}}),
       {},
       SshCallState{"stopped", "interrupted: stopped at step 2", digest}},
      {"digest of 63 digits",
       job_tool("workflow_confirm", {{"jobId", "job-63"}}),
       {},
       SshCallState{"stopped", "interrupted: ", std::nullopt}},
      {"queued, no detail",
       job_tool("workflow_plan", {{"jobId", "job-8"}}),
       {},
       SshCallState{"running", "queued: ", std::nullopt}},
      {"long detail",
       job_tool("workspace_analysis", {{"jobId", "job-9"}}),
       {},
       SshCallState{"complete", "failed: " + long_detail.substr(0, 1024 * 3), std::nullopt}},
      {"as the runner finished it",
       job_tool("workflow_plan", {{"jobId", "done-1"}}),
       {},
       SshCallState{"complete", "succeeded: ", std::nullopt}},
      {"another account's job",
       job_tool("workflow_plan", {{"jobId", "job-other"}}),
       {},
       std::nullopt},
      {"another conversation's job",
       job_tool("workflow_plan", {{"jobId", "job-elsewhere"}}),
       {},
       std::nullopt},
      {"the item of another account",
       job_tool("workflow_plan", {{"jobId", "job-8"}}),
       {{"accountRef", kOtherAccount}},
       std::nullopt},
      {"no such job",
       job_tool("workflow_plan", {{"jobId", "job-x'; DROP TABLE jobs; --"}}),
       {},
       std::nullopt},
      {"preparation by request",
       job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}})),
       {},
       SshCallState{"running", "preparing: ", std::nullopt}},
      {"preparation by request and job",
       job_tool("workflow_prepare",
                testing::merged(prepare, {{"requestId", "req-1"}, {"jobId", "task-1"}})),
       {},
       SshCallState{"running", "preparing: ", std::nullopt}},
      {"preparation of another job",
       job_tool("workflow_prepare",
                testing::merged(prepare, {{"requestId", "req-1"}, {"jobId", "task-2"}})),
       {},
       std::nullopt},
      {"preparation by job alone has no owner",
       job_tool("workflow_prepare", testing::merged(prepare, {{"jobId", "task-1"}})),
       {},
       std::nullopt},
      {"preparation of another call",
       job_tool("workflow_prepare",
                testing::merged(prepare, {{"requestId", "req-1"}, {"callId", "c2"}})),
       {},
       std::nullopt},
      {"preparation digest in capitals",
       job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"},
                                                              {"argsHash", std::string(64, 'A')}})),
       {},
       std::nullopt},
      {"preparation of another conversation",
       job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}})),
       {{"sessionId", "manual"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(c.tool, c.item_changes);
    EXPECT_EQ(result, c.expected) << (result ? result->summary.substr(0, 80) : "none");
    EXPECT_TRUE(facts_of(database) == before);
  }

  const auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["actor"], "model");
  EXPECT_EQ(lines[0]["sessionId"], testing::kSession);
  EXPECT_EQ(lines[0]["commandSha256"], base::sha256_hex(kRecoveryAuditCommand));
  EXPECT_EQ(lines[1]["command"], kRecoveryAuditCommand);
}

// A store of an older version in ~/.local/share/kavrel-personal is the one
// the runner keeps using, and so the one recovery reads; a link in place of
// the store or of a folder above it, or no store at all, tells nothing.
TEST_F(RecoveryOfRunnerTasks, OlderRootLinksAndNoStore) {
  const json tool = job_tool("workflow_plan", {{"jobId", "done-1"}});
  const SshCallState succeeded{"complete", "succeeded: ", std::nullopt};
  EXPECT_EQ(verify(tool), std::nullopt);

  const json made = runner_state({{"olderRoot", true}, {"tasks", json::array({task("done-1")})}});
  ASSERT_TRUE(made.is_object());
  const fs::path root = made["root"].get<std::string>();
  ASSERT_EQ(root.parent_path(), remote_home_ / ".local" / "share" / "kavrel-personal");
  ASSERT_FALSE(fs::exists(remote_home_ / "zelqa" / ".servers" / root.filename() / "state.sqlite"));
  EXPECT_EQ(verify(tool), succeeded);

  const fs::path database = root / "state.sqlite";
  const fs::path moved = remote_home_ / "elsewhere.sqlite";
  fs::rename(database, moved);
  fs::create_symlink(moved, database);
  EXPECT_EQ(verify(tool), std::nullopt);
  fs::remove(database);
  fs::rename(moved, database);

  const fs::path share = remote_home_ / ".local" / "share";
  const fs::path share_real = remote_home_ / ".local" / "share-real";
  fs::rename(share, share_real);
  fs::create_symlink(share_real, share);
  EXPECT_EQ(verify(tool), std::nullopt);
  fs::remove(share);
  fs::rename(share_real, share);
  EXPECT_EQ(verify(tool), succeeded);
}

}  // namespace
}  // namespace zelqa::agent::recovery
