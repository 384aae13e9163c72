// The runner protocol end to end: the real request and install scripts and
// the built runner, through the installed SSH client script run by the
// program's Node, against the sshd peer signing in to the second account of
// the SSH tests' fixture. The runner lives in that account's real home, so
// every test starts without a runner folder and removes the program's folder
// when it ends (the tests hold a lock on that home).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/compute/runner_request.h"
#include "remote/compute/user_runtime.h"
#include "remote/compute/workflow_runner_builder.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

constexpr char kServerId[] = "srv";
const std::string kAccountRef(64, 'e');

// One desktop: its own account home and servers, the same server registered.
struct Desktop {
  testing::TempDir folder;
  os::MemoryCredentialStore store;
  std::unique_ptr<connection::Servers> servers;
};

class RunnerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][1];
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    remote_home_ = account_["home"].get<std::string>();
    fs::remove_all(remote_home_ / "zelqa");
    const auto built = workflow_runner(ZELQA_SSH_NODE);
    ASSERT_THAT(built, testing::Succeeds());
    build_ = *built;
    for (auto& desktop : desktops_) {
      const fs::path home = desktop.folder / "account";
      ASSERT_TRUE(connection::save_ssh_hosts(
          home, std::vector{peer_->registered_host(kServerId, "peer", account_["user"])}));
      ASSERT_TRUE(connection::store_ssh_secret(
          desktop.store, kServerId,
          {.password = account_["password"], .private_key = "", .passphrase = ""}));
      desktop.servers =
          std::make_unique<connection::Servers>(connection::ServersSetup{.home = home,
                                                                         .node = ZELQA_SSH_NODE,
                                                                         .script = ZELQA_SSH_CLIENT,
                                                                         .store = &desktop.store});
    }
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    fs::remove_all(remote_home_ / "zelqa");
  }

  fs::path runner_root() const {
    return remote_home_ / "zelqa" / ".servers" / testing::runner_server_key();
  }
  fs::path runner_file() const { return runner_root() / ("runner-" + build_.sha256 + ".py"); }
  connection::Servers& servers(int desktop = 0) { return *desktops_[desktop].servers; }

  // The audited request of desktop 0, keeping every reply.
  RunnerSend recording_send() {
    return [this](const connection::ServerRequest& request) {
      auto answer = servers().request(request);
      replies_.push_back(answer ? *answer : json{{"error", answer.error().message}});
      return answer;
    };
  }
  // Desktop 0's runner links, with `build` and every reply kept.
  RunnerLinks links(const RunnerBuild& build) {
    return {.send = recording_send(),
            .build = [build] { return base::Result<RunnerBuild>(build); },
            .runtime_text = user_runtime_text()};
  }
  base::Result<json> ask(const std::string& action, const json& body = json::object(),
                         const std::optional<PrepareOrigin>& origin = std::nullopt) {
    return call_runner(links(build_), kServerId,
                       {.action = action, .body = body, .account_ref = kAccountRef}, origin);
  }
  base::Result<json> install(int desktop = 0) {
    return servers(desktop).request({.server_id = kServerId,
                                     .operation = "execute",
                                     .command = runner_install_script(user_runtime_text(), build_),
                                     .timeout_seconds = kRunnerInstallTimeoutSeconds});
  }
  // Makes a file in the runner root as the account would have.
  void place(const fs::path& path, const std::string& text) const {
    testing::write_text(path, text);
    struct stat home {};
    ::stat(remote_home_.c_str(), &home);
    ::chown(path.c_str(), home.st_uid, home.st_gid);
    ::chmod(path.c_str(), 0600);
  }
  std::vector<std::string> root_names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(runner_root()))
      if (entry.path().filename().string().starts_with("runner-"))
        names.push_back(entry.path().filename());
    return names;
  }

  json account_;
  std::unique_ptr<testing::SshdPeer> peer_;
  fs::path remote_home_;
  RunnerBuild build_;
  Desktop desktops_[2];
  std::vector<json> replies_;
};

// The first request finds no runner (78 and the marker); the desktop installs
// it, asks once more and gets the runner's "status"; the next request uses
// the installed file at once.
TEST_F(RunnerRequests, FirstRequestInstallsTheRunnerOnceThenStatusAnswers) {
  const auto status = ask("status");
  ASSERT_THAT(status, testing::Succeeds());
  ASSERT_EQ(replies_.size(), 3u);
  EXPECT_EQ(replies_[0]["exitCode"], kRunnerMissingExitCode);
  EXPECT_THAT(replies_[0]["stderr"].get<std::string>(), HasSubstr(kRunnerMissingMarker));
  EXPECT_EQ(replies_[1]["exitCode"], 0) << replies_[1].dump();
  EXPECT_EQ(replies_[2]["exitCode"], 0);
  EXPECT_EQ((*status)["version"], 1);
  EXPECT_EQ((*status)["root"], runner_root().string());
  struct stat info {};
  ASSERT_EQ(::stat(runner_file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ((*status)["uid"], info.st_uid);
  EXPECT_EQ(base::sha256_hex(testing::read_text(runner_file())), build_.sha256);
  EXPECT_THAT(root_names(), ::testing::ElementsAre(runner_file().filename()));

  replies_.clear();
  EXPECT_THAT(ask("no_such_action"), testing::FailsWith("Unsupported action"));
  EXPECT_EQ(replies_.size(), 1u);
}

// A runner file whose bytes are not those its name gives (damaged on the
// server, or written whole with a character broken in transit) is reported
// as missing with the checksum text: the next request installs the build's
// bytes over it and is answered, and the request after that needs no install.
TEST_F(RunnerRequests, DamagedRunnerIsReplacedByTheNextRequest) {
  ASSERT_THAT(ask("status"), testing::Succeeds());
  const std::string good = testing::read_text(runner_file());
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"a line added", good + "\n# changed\n"},
      {"a character broken", "\xEF\xBF\xBD" + good.substr(1)},
      {"empty", ""}};
  for (const auto& [name, damaged] : damages) {
    SCOPED_TRACE(name);
    place(runner_file(), damaged);
    replies_.clear();
    EXPECT_THAT(ask("status"), testing::Succeeds());
    ASSERT_EQ(replies_.size(), 3u);
    EXPECT_EQ(replies_[0]["exitCode"], kRunnerMissingExitCode);
    EXPECT_THAT(replies_[0]["stderr"].get<std::string>(),
                AllOf(HasSubstr(kRunnerChangedText), HasSubstr(kRunnerMissingMarker)));
    EXPECT_EQ(replies_[1]["exitCode"], 0) << replies_[1].dump();
    EXPECT_EQ(base::sha256_hex(testing::read_text(runner_file())), build_.sha256);
    replies_.clear();
    EXPECT_THAT(ask("status"), testing::Succeeds());
    EXPECT_EQ(replies_.size(), 1u);
  }
  EXPECT_THAT(root_names(), ::testing::ElementsAre(runner_file().filename()));
}

// A link at the runner file stops both scripts; nothing is written through it.
TEST_F(RunnerRequests, LinkedRunnerFileStopsRequestAndInstall) {
  ASSERT_THAT(ask("status"), testing::Succeeds());
  const fs::path copy = runner_root() / "elsewhere.py";
  fs::rename(runner_file(), copy);
  fs::create_symlink(copy, runner_file());
  replies_.clear();
  EXPECT_THAT(ask("status"), testing::FailsWith(AllOf(StartsWith(kRunnerFailedText),
                                                      HasSubstr(kRunnerPathInvalidText))));
  EXPECT_EQ(replies_.size(), 1u);
  place(copy, "# not the runner\n");
  const auto installed = install();
  ASSERT_THAT(installed, testing::Succeeds());
  EXPECT_NE((*installed)["exitCode"], 0);
  EXPECT_THAT((*installed)["stderr"].get<std::string>(), HasSubstr(kRunnerPathInvalidText));
  EXPECT_EQ(testing::read_text(copy), "# not the runner\n");
  EXPECT_TRUE(fs::is_symlink(runner_file()));
}

// Two desktops installing at the same moment write their own temporary files
// and rename them over one another: one whole runner remains, nothing else,
// and both desktops' first requests are answered.
TEST_F(RunnerRequests, TwoDesktopsInstallingAtOnceLeaveOneGoodRunner) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(runner_root());
    auto first = std::async(std::launch::async, [&] { return install(0); });
    auto second = std::async(std::launch::async, [&] { return install(1); });
    for (auto* installed : {&first, &second}) {
      const auto reply = installed->get();
      ASSERT_THAT(reply, testing::Succeeds());
      EXPECT_EQ((*reply)["exitCode"], 0) << reply->dump();
    }
    EXPECT_EQ(base::sha256_hex(testing::read_text(runner_file())), build_.sha256);
    EXPECT_THAT(root_names(), ::testing::ElementsAre(runner_file().filename()));
  }

  fs::remove_all(runner_root());
  const auto asking = [&](int desktop) {
    return call_runner(runner_links(servers(desktop)), kServerId,
                       {.action = "status", .account_ref = kAccountRef});
  };
  auto first = std::async(std::launch::async, asking, 0);
  auto second = std::async(std::launch::async, asking, 1);
  EXPECT_THAT(first.get(), testing::Succeeds());
  EXPECT_THAT(second.get(), testing::Succeeds());
  EXPECT_THAT(root_names(), ::testing::ElementsAre(runner_file().filename()));
}

// With an origin, every environment task that the request's connections
// create gets a receipt of its owner, committed with the task; a task rolled
// back leaves none, and a request without an origin records nothing. The
// real runner's own connection gets the receipts' table too.
TEST_F(RunnerRequests, PrepareOriginRecordsTheOwnerOfNewEnvironmentTasks) {
  const PrepareOrigin origin{.account_ref = kAccountRef,
                             .project_id = "项目-1",
                             .session_id = "session-1",
                             .request_id = "request-1",
                             .call_id = "call-1",
                             .args_hash = std::string(64, '9')};
  ASSERT_THAT(ask("status", json::object(), origin), testing::Succeeds());
  const auto tables = testing::run_process(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys; print(sorted(r[0] for r in sqlite3.connect(sys.argv[1]).execute("
       "\"SELECT name FROM sqlite_master WHERE name IN ('zelqa_prepare_origins', "
       "'environment_task_control')\")))",
       (runner_root() / "state.sqlite").string()});
  EXPECT_EQ(tables.stdout_text, "['environment_task_control', 'zelqa_prepare_origins']\n")
      << tables.stderr_text;
  // A runner of the test's own with the runner's table helper and a dispatch
  // that creates the tasks it is given.
  const std::string fixture = R"py(import os, sqlite3, sys, types
store = types.ModuleType("environment_store")
def ensure_tables(connection):
    connection.execute("CREATE TABLE IF NOT EXISTS workflow_environment_tasks (id TEXT PRIMARY KEY, state TEXT)")
    connection.execute("CREATE TABLE IF NOT EXISTS environment_task_control (task_id TEXT PRIMARY KEY, scope TEXT)")
store.ensure_tables = ensure_tables
sys.modules["environment_store"] = store
def dispatch(request):
    body = request["body"]
    connection = sqlite3.connect(os.path.join(os.path.dirname(__file__), "prelude.sqlite"))
    sys.modules["environment_store"].ensure_tables(connection)
    for task in body["tasks"]:
        connection.execute("INSERT INTO workflow_environment_tasks (id, state) VALUES (?, 'queued')", (task,))
        connection.execute("INSERT INTO environment_task_control (task_id, scope) VALUES (?, ?)", (task, body["scope"]))
        if task.startswith("undone"):
            connection.rollback()
        else:
            connection.commit()
    if not connection.execute("SELECT 1 FROM sqlite_master WHERE name = 'zelqa_prepare_origins'").fetchone():
        return None
    return [list(row) for row in connection.execute("SELECT task_id, owner FROM zelqa_prepare_origins ORDER BY task_id")]
)py";
  const RunnerBuild fixture_build{.sha256 = base::sha256_hex(fixture), .compressed = ""};
  place(runner_root() / ("runner-" + fixture_build.sha256 + ".py"), fixture);
  const std::string scope(64, '5');
  const auto owner = [&](const std::string& task) {
    return base::sha256_hex(
        json::array({"zelqa-prepare-origin-v2", scope, origin.account_ref, origin.project_id,
                     origin.session_id, task, origin.request_id, origin.call_id, origin.args_hash})
            .dump());
  };
  const auto send = [&](const json& tasks, const std::optional<PrepareOrigin>& with) {
    return call_runner(links(fixture_build), kServerId,
                       {.action = "workflow_prepare",
                        .body = {{"tasks", tasks}, {"scope", scope}},
                        .account_ref = kAccountRef,
                        .actor = RunnerActor::agent},
                       with);
  };
  const json recorded = json::array({{"task-a", owner("task-a")}});
  EXPECT_THAT(send({"task-a", "undone-b"}, origin), testing::HoldsValue(recorded));
  EXPECT_THAT(send({"task-c"}, std::nullopt), testing::HoldsValue(recorded));
}

}  // namespace
}  // namespace zelqa::remote::compute
