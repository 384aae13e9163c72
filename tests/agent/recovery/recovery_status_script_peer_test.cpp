// The read-only job status script as recovery sends it: the whole heredoc
// command runs through /bin/sh and python3 on this machine, standing in for
// the user's server, against runner databases that the test builds in a
// temporary home; the verification reads its answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "agent/recovery/recovery_ssh_calls.h"
#include "base/read_file.h"
#include "recovery_fixture.h"
#include "testing/run_process.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;

// Builds a runner's "state.sqlite" below HOME as the server's runner keeps
// it: its scope, the jobs of conversation "sess-1" in project "proj-1" for
// "acct-ref-1", one environment preparation, and the confirmed plan of
// "job-7". Prints the facts the test needs.
constexpr const char* kRunnerFixture = R"PY(
import hashlib, json, os, socket, sqlite3, sys
def compact(v): return json.dumps(v, separators=(",", ":"), ensure_ascii=False)
def sha(t): return hashlib.sha256(t.encode("utf-8")).hexdigest()
try:
    machine = open("/etc/machine-id", encoding="utf-8").read().strip()
except FileNotFoundError:
    machine = ""
key = sha(machine)[:16] + ":" + socket.gethostname()
home = os.environ["HOME"]
folder = os.path.join(home, ".local", "share", "kavrel-personal", key) if sys.argv[1] == "personal" \
    else os.path.join(home, "zelqa", ".servers", key)
os.makedirs(folder)
account = "acct-ref-1"
scope = sha(compact([folder, os.getuid(), key, account]))
context = {"projectId": "proj-1", "sessionId": "sess-1"}
plan = {"id": "job-7", "context": context, "steps": ["align", "计数"], "threads": 4}
digest = sha(json.dumps(plan, sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False))
args_hash = "ab" * 32
owner = sha(compact(["zelqa-prepare-origin-v2", scope, account, "proj-1", "sess-1", "task-1", "req-1", "c1", args_hash]))
db = sqlite3.connect(os.path.join(folder, "state.sqlite"))
db.executescript("""
CREATE TABLE jobs (id TEXT, state TEXT, detail TEXT, spec TEXT);
CREATE TABLE environment_execution_bindings (job_id TEXT, account_ref TEXT, scope TEXT);
CREATE TABLE workflow_plans (id TEXT, digest TEXT, confirmed INTEGER, plan TEXT);
CREATE TABLE workflow_environment_tasks (task_id TEXT, state TEXT, detail TEXT, request TEXT);
CREATE TABLE environment_task_control (task_id TEXT, scope TEXT);
CREATE TABLE environment_requests (scope TEXT, request_id TEXT, task_id TEXT);
CREATE TABLE zelqa_prepare_origins (task_id TEXT, owner TEXT);
""")
def job(id, state, detail, spec, account_ref=account):
    db.execute("INSERT INTO jobs VALUES (?, ?, ?, ?)", (id, state, detail, json.dumps(spec)))
    db.execute("INSERT INTO environment_execution_bindings VALUES (?, ?, ?)", (id, account_ref, scope))
job("job-7", "interrupted", "stopped at step 2", {"context": context, "workflow": {"id": "job-7", "digest": digest}})
job("job-63", "interrupted", None, {"context": context, "workflow": {"id": "job-63", "digest": digest[:63]}})
job("job-8", "queued", None, {"context": context})
job("job-9", "failed", "日" * 2000, {"context": context})
job("job-other", "running", None, {"context": context}, account_ref="acct-ref-2")
job("job-elsewhere", "running", None, {"context": {"projectId": "proj-1", "sessionId": "sess-2"}})
db.execute("INSERT INTO workflow_plans VALUES (?, ?, 1, ?)", ("job-7", digest, json.dumps(plan)))
db.execute("INSERT INTO workflow_plans VALUES (?, ?, 1, ?)", ("job-63", digest[:63], json.dumps(plan)))
db.execute("INSERT INTO workflow_environment_tasks VALUES ('task-1', 'preparing', NULL, ?)", (json.dumps({"_account": account}),))
db.execute("INSERT INTO environment_task_control VALUES ('task-1', ?)", (scope,))
db.execute("INSERT INTO environment_requests VALUES (?, 'req-1', 'task-1')", (scope,))
db.execute("INSERT INTO zelqa_prepare_origins VALUES ('task-1', ?)", (owner,))
db.commit()
db.close()
print(json.dumps({"digest": digest, "argsHash": args_hash, "database": os.path.join(folder, "state.sqlite")}))
)PY";

struct FileFacts {
  std::string bytes;
  timespec modified{};
  bool operator==(const FileFacts& other) const {
    return bytes == other.bytes && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileFacts facts_of(const std::filesystem::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return {base::read_whole_file(file).value_or(""), info.st_mtim};
}

class RecoveryStatusScriptTest : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  // A home with a runner database in `layout` ("personal" or "servers").
  json build_home(const std::filesystem::path& home, const std::string& layout) {
    std::filesystem::create_directories(home);
    const auto run = zelqa::testing::run_process({"python3", "-c", kRunnerFixture, layout}, {.env = {{"HOME", home.string()}}});
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    return json::parse(run.stdout_text);
  }

  // Servers answer by running the command through /bin/sh with `home` as HOME.
  void serve_from(const std::filesystem::path& home) {
    server_ = [home](const testing::ServerCall& call) -> base::Result<json> {
      const auto run = zelqa::testing::run_process({"/bin/sh", "-c", call.command}, {.env = {{"HOME", home.string()}}});
      if (run.exit_code < 0) return base::fail("runtime failed");
      return json{{"exitCode", run.exit_code}, {"stdout", run.stdout_text}, {"stderr", run.stderr_text}};
    };
  }

  std::optional<SshCallState> verify(const json& tool, const json& item_changes = json::object()) {
    return recover_ssh_calls(services(), paths_, testing::merged(item_of_conversation(), item_changes), tool);
  }
};

json job_tool(std::string name, json fields) {
  return testing::merged({{"name", "mcp__kavrel_ssh__" + std::move(name)}, {"serverId", "srv-1"}}, fields);
}

// Both kinds of status request over the fixture's table: the states and
// summaries, the account's scope and the conversation's owner, the plan
// digest of a confirmed plan, the cut of long details; the database is the
// same file after every run.
TEST_F(RecoveryStatusScriptTest, JobsAndPreparations) {
  const auto home = temp_ / "home";
  const json facts = build_home(home, "personal");
  const std::string digest = facts["digest"];
  const std::string args_hash = facts["argsHash"];
  const std::filesystem::path database = facts["database"].get<std::string>();
  serve_from(home);
  const FileFacts before = facts_of(database);

  struct Case {
    std::string name;
    json tool;
    json item_changes;
    std::optional<SshCallState> expected;
  };
  const json prepare = {{"callId", "c1"}, {"argsHash", args_hash}};
  const std::vector<Case> cases = {
      {"confirmed plan", job_tool("workflow_resume", {{"jobId", "job-7"}}), {},
       SshCallState{"stopped", "interrupted: stopped at step 2", digest}},
      {"digest of 63 digits", job_tool("workflow_confirm", {{"jobId", "job-63"}}), {},
       SshCallState{"stopped", "interrupted: ", std::nullopt}},
      {"queued, no detail", job_tool("workflow_plan", {{"jobId", "job-8"}}), {}, SshCallState{"running", "queued: ", std::nullopt}},
      {"long detail", job_tool("workspace_analysis", {{"jobId", "job-9"}}), {},
       SshCallState{"complete", "failed: " + [] {
                      std::string text;
                      for (int i = 0; i < 1024; ++i) text += "日";
                      return text;
                    }(), std::nullopt}},
      {"another account's job", job_tool("workflow_plan", {{"jobId", "job-other"}}), {}, std::nullopt},
      {"another conversation's job", job_tool("workflow_plan", {{"jobId", "job-elsewhere"}}), {}, std::nullopt},
      {"the item of another account", job_tool("workflow_plan", {{"jobId", "job-8"}}), {{"accountRef", "acct-ref-2"}},
       std::nullopt},
      {"no such job", job_tool("workflow_plan", {{"jobId", "job-x'; DROP TABLE jobs; --"}}), {}, std::nullopt},
      {"preparation by request", job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}})), {},
       SshCallState{"running", "preparing: ", std::nullopt}},
      {"preparation by request and job", job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}, {"jobId", "task-1"}})),
       {}, SshCallState{"running", "preparing: ", std::nullopt}},
      {"preparation of another job", job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}, {"jobId", "task-2"}})),
       {}, std::nullopt},
      {"preparation by job alone has no owner", job_tool("workflow_prepare", testing::merged(prepare, {{"jobId", "task-1"}})), {},
       std::nullopt},
      {"preparation of another call",
       job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}, {"callId", "c2"}})), {}, std::nullopt},
      {"preparation digest in capitals",
       job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}, {"argsHash", std::string(64, 'A')}})), {},
       std::nullopt},
      {"preparation of another conversation", job_tool("workflow_prepare", testing::merged(prepare, {{"requestId", "req-1"}})),
       {{"sessionId", "manual"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = verify(c.tool, c.item_changes);
    EXPECT_EQ(result, c.expected) << (result ? result->summary.substr(0, 80) : "none");
    EXPECT_TRUE(facts_of(database) == before);
  }
  ASSERT_FALSE(server_calls_.empty());
  const auto& call = server_calls_.front();
  EXPECT_EQ(call.server_id, "srv-1");
  EXPECT_EQ(call.operation, "execute");
  EXPECT_EQ(call.timeout_seconds, 20u);
  EXPECT_EQ(call.actor, remote::RequestActor::model) << "only a server the user selected";
  EXPECT_EQ(call.lane, remote::ServerLane::control);
  EXPECT_EQ(call.session_id, "sess-1");
  EXPECT_EQ(call.audit_text, "read existing recovery job status");
  EXPECT_EQ(call.description, "");
  EXPECT_EQ(call.execution_id, std::nullopt);
  EXPECT_TRUE(call.command.starts_with("python3 - <<'ZELQA_RO_STATUS'\nRECOVERY_INPUT='"));
  EXPECT_TRUE(call.command.ends_with("\n\nZELQA_RO_STATUS"));
}

// The runner folder of "zelqa/.servers" serves when the personal one has no
// database; a database that is a symbolic link, or below one, or another
// user's, answers {} and so tells nothing.
TEST_F(RecoveryStatusScriptTest, RunnerFolderAndOwnership) {
  const json tool = job_tool("workflow_plan", {{"jobId", "job-8"}});
  const SshCallState queued{"running", "queued: ", std::nullopt};

  const auto servers_home = temp_ / "servers-home";
  const json servers = build_home(servers_home, "servers");
  serve_from(servers_home);
  EXPECT_EQ(verify(tool), queued);

  // A link in place of the database.
  const auto linked_home = temp_ / "linked-home";
  const json linked = build_home(linked_home, "personal");
  const std::filesystem::path database = linked["database"].get<std::string>();
  std::filesystem::rename(database, linked_home / "elsewhere.sqlite");
  std::filesystem::create_symlink(linked_home / "elsewhere.sqlite", database);
  serve_from(linked_home);
  EXPECT_EQ(verify(tool), std::nullopt);

  // A link in place of a folder above it.
  std::filesystem::remove(database);
  std::filesystem::rename(linked_home / "elsewhere.sqlite", database);
  const auto share = linked_home / ".local" / "share";
  std::filesystem::rename(share, linked_home / "share-real");
  std::filesystem::create_symlink(linked_home / "share-real", share);
  EXPECT_EQ(verify(tool), std::nullopt);
  std::filesystem::remove(share);
  std::filesystem::rename(linked_home / "share-real", share);
  EXPECT_EQ(verify(tool), queued);

  // Another user's database (only root can hand a file to another user).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(database.c_str(), 1, 1), 0);
    EXPECT_EQ(verify(tool), std::nullopt);
  }
}

// What the script answers, as the verification reads it: {} or another
// answer without a text state tells nothing; a failed command tells nothing;
// the states map as the table says.
TEST_F(RecoveryStatusScriptTest, AnswersThatTellNothing) {
  const json tool = job_tool("workflow_plan", {{"jobId", "job-8"}});
  const std::vector<std::pair<json, std::string>> replies = {
      {{{"exitCode", 0}, {"stdout", "{}"}}, "empty object"},
      {{{"exitCode", 0}, {"stdout", R"({"state": 3})"}}, "state not a text"},
      {{{"exitCode", 0}, {"stdout", "[]"}}, "not an object"},
      {{{"exitCode", 1}, {"stdout", R"({"state": "queued"})"}}, "exit code 1"},
      {{{"exitCode", "0"}, {"stdout", R"({"state": "queued"})"}}, "exit code as text"},
  };
  for (const auto& [reply, name] : replies) {
    SCOPED_TRACE(name);
    server_ = [reply](const testing::ServerCall&) -> base::Result<json> { return reply; };
    EXPECT_EQ(verify(tool), std::nullopt);
  }
  // A home without any runner database.
  std::filesystem::create_directories(temp_ / "empty-home");
  serve_from(temp_ / "empty-home");
  EXPECT_EQ(verify(tool), std::nullopt);
}

// The state mapping of the servers' job states.
TEST(MapJobState, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"queued", "running"},     {"running", "running"},     {"starting", "running"},  {"preparing", "running"},
      {"cancelling", "running"}, {"reconciling", "running"}, {"ready", "complete"},    {"failed", "complete"},
      {"success", "complete"},   {"finished", "complete"},   {"succeeded", "complete"}, {"completed", "complete"},
      {"cancelled", "stopped"},  {"interrupted", "stopped"}, {"paused", "unknown"},    {"", "unknown"},
      {"Running", "unknown"},
  };
  for (const auto& [reported, expected] : cases) {
    SCOPED_TRACE(reported);
    EXPECT_EQ(map_job_state(reported), expected);
  }
}

}  // namespace
}  // namespace zelqa::agent::recovery
