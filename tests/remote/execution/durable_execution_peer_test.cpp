// Durable executions end to end: `durable_execute` and
// `execute_status_or_cancel` on a real account home, through the installed
// SSH client script run by the program's Node, against the sshd peer signing
// in to the first account of the SSH tests' fixture. Each test has its own
// account home, so its scope (and the remote folder) is its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.h"
#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "os/process.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/detail/execution_texts.h"
#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_archive.h"
#include "remote/execution/execution_request.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/scope_exit.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr char kServerId[] = "srv";
constexpr char kSession[] = "conversation-1";
const ExecutionScope kScope{.server_id = kServerId, .session_id = kSession};

class DurableExecution : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][0];
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    home_ = folder_ / "account";
    const records::Host host = peer_->registered_host(kServerId, "peer", account_["user"]);
    ASSERT_TRUE(connection::save_ssh_hosts(home_, std::vector{host}));
    ASSERT_TRUE(connection::store_ssh_secret(
        store_, kServerId,
        {.password = account_["password"], .private_key = "", .passphrase = ""}));
    servers_ = std::make_unique<connection::Servers>(connection::ServersSetup{
        .home = home_, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_});
    remote_home_ = account_["home"].get<std::string>();
    tag_ = base::sha256_hex(home_.string()).substr(0, 12);
  }

  void TearDown() override {
    if (peer_) peer_->stop();  // ends every run the tests left behind
    testing::remove_remote_leftovers(remote_home_, scope(), tag_);
  }

  json arguments(const json& extra) const {
    json args = {{"serverId", kServerId}, {"_sessionId", kSession}};
    if (extra.is_object()) args.update(extra);
    return args;
  }
  std::string scope() const { return execution_scope(home_.string(), kScope); }
  fs::path remote_run(const std::string& id) const {
    return remote_home_ / ".zelqa" / "ssh-executions" / scope() / id;
  }
  fs::path record_path(const std::string& command) const {
    return execution_scope_dir(home_, kScope) / (base::sha256_hex(command) + ".json");
  }
  json record(const std::string& command) const {
    return json::parse(testing::read_text(record_path(command)), nullptr, false);
  }
  // A second sshd peer whose sessions have a home of their own (`name` in the
  // account's real home), and the program's account folder `account` with
  // that peer as its server: files the server keeps beside its runs are
  // then the test's own.
  struct OwnHome {
    fs::path home;
    fs::path account;
    std::unique_ptr<testing::SshdPeer> peer;
    std::unique_ptr<connection::Servers> servers;
    ~OwnHome() {
      if (peer) peer->stop();
    }
  };
  base::Result<std::unique_ptr<OwnHome>> with_own_home(const std::string& name, const std::string& account) {
    auto own = std::make_unique<OwnHome>();
    own->home = mark(name);
    fs::create_directories(own->home);
    if (::chown(own->home.c_str(), uid(), uid()) != 0) return base::fail("the home could not be given to the account");
    TRY_ASSIGN(own->peer, testing::SshdPeer::start({.users = {account_["user"].get<std::string>()},
                                                    .session_environment = {"HOME=" + own->home.string()}}));
    own->account = folder_ / account;
    if (!connection::save_ssh_hosts(own->account,
                                    std::vector{own->peer->registered_host(kServerId, "peer", account_["user"])}))
      return base::fail("the server could not be saved");
    own->servers = std::make_unique<connection::Servers>(connection::ServersSetup{
        .home = own->account, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_});
    return own;
  }
  // A file in the account's real home that only this test uses.
  fs::path mark(const std::string& name) const { return remote_home_ / (tag_ + "-" + name); }
  std::string mark_arg(const std::string& name) const {
    return "\"$HOME/" + tag_ + "-" + name + "\"";
  }
  void touch(const std::string& name) const {
    testing::write_text(mark(name), "");
    ::chown(mark(name).c_str(), uid(), uid());
  }
  uid_t uid() const {
    struct stat info {};
    ::stat(remote_home_.c_str(), &info);
    return info.st_uid;
  }
  int line_count(const std::string& name) const {
    const std::string text = testing::read_text(mark(name));
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  // A command that writes `started`, waits for the mark `go` and ends.
  std::string gated(const std::string& go) const {
    return "echo begin; echo run >> " + mark_arg("runs") + "; while [ ! -e " + mark_arg(go) +
           " ]; do sleep 0.05; done; echo end";
  }
  // The server loses a finished run: its folder goes, once the run's
  // archive collection (which writes into the folder after the run) is over.
  void lose_finished_run(const std::string& id) const {
    const fs::path manifest = remote_run(id) / "_zelqa_archive" / "manifest.json";
    ASSERT_TRUE(testing::eventually([&] {
      if (!fs::exists(remote_run(id) / "exit")) return false;
      if (!fs::exists(remote_run(id) / "archive.py")) return true;
      const json state = json::parse(testing::read_text(manifest), nullptr, false);
      return state.is_object() && state.value("archiveState", "") != "recording" &&
             state.value("archiveState", "") != "collecting";
    }, testing::kHangLimit));
    fs::remove_all(remote_run(id));
  }
  bool remote_started(const std::string& id) const {
    return fs::exists(remote_run(id) / "started");
  }

  // `stops`: the call's own, as the tool server hands them down; none by
  // default.
  base::Result<json> execute(json extra, const base::CallStops& stops = {}) {
    return execute_arguments(arguments(std::move(extra)), stops);
  }
  base::Result<json> execute_arguments(const json& args, const base::CallStops& stops = {}) {
    TRY_ASSIGN(const ExecuteCall call, execute_call(args));
    return durable_execute(*servers_, call, stops);
  }
  base::Result<json> status_or_cancel(const json& extra, std::string_view action) {
    TRY_ASSIGN(const ExecutionLookup lookup, execution_lookup(arguments(extra)));
    return execute_status_or_cancel(*servers_, lookup, action);
  }

  // A second process: the driver runs one `durable_execute`.
  std::vector<std::string> driver_argv(const json& args) const {
    return {ZELQA_DURABLE_DRIVER, "execute", home_.string(), ZELQA_SSH_NODE,
            ZELQA_SSH_CLIENT,     kServerId, args.dump()};
  }
  std::map<std::string, std::optional<std::string>, std::less<>> driver_env() const {
    return {{"ZELQA_TEST_SERVER_PASSWORD", account_["password"].get<std::string>()}};
  }

  json account_;
  testing::TempDir folder_;
  fs::path home_;
  fs::path remote_home_;
  std::string tag_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<testing::SshdPeer> peer_;
  std::unique_ptr<connection::Servers> servers_;
};

// The first answer is the finished run with its output; the record notes
// that the server took the start and is then closed, and the same command
// runs afresh under a new id.
TEST_F(DurableExecution, FinishedRunIsDeliveredOnceThenRunsAfresh) {
  const std::string command =
      "echo out; echo err >&2; echo run >> " + mark_arg("runs") + "; exit 4";
  const auto first = execute({{"command", command}, {"description", "two lines"}});
  ASSERT_THAT(first, testing::Succeeds());
  EXPECT_EQ((*first)["state"], "finished");
  EXPECT_EQ((*first)["exitCode"], 4);
  EXPECT_EQ((*first)["stdout"], "out\n");
  EXPECT_EQ((*first)["stderr"], "err\n");
  EXPECT_EQ((*first)["logDirectory"], remote_run((*first)["executionId"]).string());
  EXPECT_EQ(testing::read_text(record_path(command)),
            json({{"commandSha256", base::sha256_hex(command)},
                  {"completedResponse", true},
                  {"description", "two lines"},
                  {"executionId", (*first)["executionId"]},
                  {"sessionId", kSession},
                  {"startAcknowledged", true}})
                .dump());

  const auto second = execute({{"command", command}});
  ASSERT_THAT(second, testing::Succeeds());
  EXPECT_EQ((*second)["state"], "finished");
  EXPECT_NE((*second)["executionId"], (*first)["executionId"]);
  EXPECT_EQ(line_count("runs"), 2);

  // The listing shows the scope's records and sends nothing.
  const auto listing = status_or_cancel({}, "status");
  ASSERT_THAT(listing, testing::Succeeds());
  ASSERT_EQ((*listing)["executions"].size(), 1u);
  EXPECT_EQ((*listing)["executions"][0]["executionId"], (*second)["executionId"]);
}

// Threads of one process share the record's lock: two identical calls at
// once start one run and report the same id, also when the run is over
// before the start has answered.
TEST_F(DurableExecution, ConcurrentIdenticalCallsInThreadsStartOneRun) {
  const struct {
    const char* name;
    std::string runs;
    std::string command;
    std::string output;
  } cases[] = {
      {"gated", "runs", gated("go"), "begin\nend\n"},
      {"quick", "quick-runs", "echo begin; echo run >> " + mark_arg("quick-runs"), "begin\n"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    auto a = std::async(std::launch::async, [&] { return execute({{"command", one.command}}); });
    auto b = std::async(std::launch::async, [&] { return execute({{"command", one.command}}); });
    const testing::ScopeExit release([&] { touch("go"); });
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(mark(one.runs)); }));
    touch("go");
    const auto first = a.get();
    const auto second = b.get();
    ASSERT_THAT(first, testing::Succeeds());
    ASSERT_THAT(second, testing::Succeeds());
    EXPECT_EQ((*first)["executionId"], (*second)["executionId"]);
    EXPECT_EQ((*first)["stdout"], one.output);
    EXPECT_EQ((*second)["stdout"], one.output);
    EXPECT_EQ(line_count(one.runs), 1);
  }
}

// The answer holds the run's whole output, read once at its end: both
// streams, more than one read of a pipe each, a last line without its line
// feed, byte for byte what the command wrote into its logs; whether the
// start itself found the run ended or the looks after it did.
TEST_F(DurableExecution, OutputIsWholeAndEqualsTheLogs) {
  std::string out, err;
  for (int n = 0; n < 3000; ++n) {
    out += "out " + std::to_string(n) + " " + std::string(40, 'x') + "\n";
    err += "err " + std::to_string(n) + " " + std::string(40, 'y') + "\n";
  }
  out += "last out line";
  err += "last err line";
  const std::string writes =
      "i=0; while [ $i -lt 3000 ]; do echo \"out $i " + std::string(40, 'x') + "\"; echo \"err $i " +
      std::string(40, 'y') + "\" >&2; i=$((i + 1)); done; printf 'last out line'; " +
      "printf 'last err line' >&2";
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"answered by the start", writes},
      {"answered by a later look", "sleep 1; " + writes},
  };
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    const auto answer = execute({{"command", command}});
    ASSERT_THAT(answer, testing::Succeeds());
    ASSERT_EQ((*answer)["state"], "finished") << answer->dump().substr(0, 300);
    EXPECT_EQ((*answer)["exitCode"], 0);
    EXPECT_EQ((*answer)["outputTruncated"], false);
    EXPECT_EQ((*answer)["stdout"], out);
    EXPECT_EQ((*answer)["stderr"], err);
    const fs::path run = remote_run((*answer)["executionId"]);
    EXPECT_EQ(testing::read_text(run / "stdout.log"), out);
    EXPECT_EQ(testing::read_text(run / "stderr.log"), err);
  }
}

// Across processes the server's folder is the arbiter of one explicit id,
// and the receipt the arbiter of one recovery key: either way one run.
TEST_F(DurableExecution, ConcurrentIdenticalCallsInProcessesStartOneRun) {
  const std::string key(64, 'a');
  const json cases[] = {
      {{"executionId", "explicit-run"}},
      {{"_zelqaRecoveryExecutionId", key},
       {"_zelqaRecoveryCallId", "call-1"},
       {"_zelqaRecoveryArgsHash", std::string(64, 'b')}},
  };
  int round = 0;
  for (const json& ids : cases) {
    SCOPED_TRACE(ids.dump());
    const std::string runs = "runs" + std::to_string(round);
    const std::string go = "go" + std::to_string(round++);
    json args = arguments(ids);
    args["command"] = "echo run >> " + mark_arg(runs) + "; while [ ! -e " + mark_arg(go) +
                      " ]; do sleep 0.05; done";
    std::vector<std::future<testing::ProcessRun>> runs_of;
    for (int i = 0; i < 2; ++i)
      runs_of.push_back(std::async(std::launch::async, [&] {
        return testing::run_process(
            driver_argv(args),
            {.env = {{"ZELQA_TEST_SERVER_PASSWORD", account_["password"].get<std::string>()}}});
      }));
    const testing::ScopeExit release([&] { touch(go); });
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(mark(runs)); }));
    touch(go);
    std::vector<json> answers;
    for (auto& run : runs_of) {
      const auto done = run.get();
      ASSERT_EQ(done.exit_code, 0) << done.stderr_text;
      answers.push_back(json::parse(done.stdout_text));
    }
    EXPECT_EQ(answers[0]["executionId"], answers[1]["executionId"]) << answers[0] << answers[1];
    EXPECT_EQ(line_count(runs), 1);
    // A call that lost the receipt race may have looked before the winner's
    // start reached the server: it starts the same id, which the server runs
    // once, and both report the one run.
    for (const json& answer : answers) EXPECT_EQ(answer["state"], "finished") << answer;
  }
}

// Recovery ids bind one execution for good: a re-run attaches, a re-run
// whose call changed is refused before anything is sent.
TEST_F(DurableExecution, RecoveryIdsAttachOrRefuse) {
  const std::string key = std::string(32, 'c') + std::string(32, 'D');
  const json ids = {{"_zelqaRecoveryExecutionId", key},
                    {"_zelqaRecoveryCallId", "call-1"},
                    {"_zelqaRecoveryArgsHash", std::string(64, 'e')}};
  json first_args = ids;
  first_args["command"] = "echo run >> " + mark_arg("runs");
  const auto first = execute(first_args);
  ASSERT_THAT(first, testing::Succeeds());
  EXPECT_EQ((*first)["executionId"], key);
  EXPECT_EQ((*first)["state"], "finished");

  json again = first_args;
  again["executionId"] = "some-other-id";  // the receipt's id wins
  const auto repeated = execute(again);
  ASSERT_THAT(repeated, testing::Succeeds());
  EXPECT_EQ((*repeated)["executionId"], key);
  EXPECT_EQ(line_count("runs"), 1);

  json changed = first_args;
  changed["_zelqaRecoveryCallId"] = "call-2";
  EXPECT_THAT(execute(changed), testing::FailsWith(kReceiptChangedText));
  EXPECT_EQ(line_count("runs"), 1);

  const auto bound = execution_calls_dir(*servers_, kScope, key, "call-1", std::string(64, 'e'));
  ASSERT_THAT(bound, testing::Succeeds());
  EXPECT_EQ(*bound, std::optional<std::string>(key));
  const auto none =
      execution_calls_dir(*servers_, kScope, std::string(64, '1'), "call-1", std::string(64, 'e'));
  ASSERT_THAT(none, testing::Succeeds());
  EXPECT_EQ(*none, std::nullopt);

  // Another command under a running id is the server's to refuse.
  const auto other = execute({{"command", "echo another"}, {"executionId", key}});
  ASSERT_THAT(other, testing::Succeeds());
  EXPECT_EQ((*other)["state"], "unknown");
  EXPECT_EQ((*other)["error"],
            std::string(kStatusUnfinishedText) + "Execution ID belongs to another command\n");
}

// A timed-out wait leaves the run tracked: the same command re-attaches until
// the run's finished status has been handed over once.
TEST_F(DurableExecution, TimedOutWaitReattaches) {
  const std::string command = gated("go");
  const testing::ScopeExit release([&] { touch("go"); });
  const auto waited = execute({{"command", command}, {"timeoutSeconds", 1}});
  ASSERT_THAT(waited, testing::Succeeds());
  EXPECT_EQ((*waited)["timedOut"], true);
  EXPECT_THAT((*waited)["state"].get<std::string>(), ::testing::AnyOf("starting", "running"));
  EXPECT_EQ(record(command)["completedResponse"], false);
  const auto again = execute({{"command", command}, {"timeoutSeconds", 1}});
  ASSERT_THAT(again, testing::Succeeds());
  EXPECT_EQ((*again)["executionId"], (*waited)["executionId"]);
  EXPECT_EQ((*again)["timedOut"], true);
  touch("go");
  const auto done = execute({{"command", command}, {"timeoutSeconds", 0}});
  ASSERT_THAT(done, testing::Succeeds());
  EXPECT_EQ((*done)["executionId"], (*waited)["executionId"]);
  EXPECT_EQ((*done)["state"], "finished");
  EXPECT_EQ((*done)["stdout"], "begin\nend\n");
  EXPECT_EQ(line_count("runs"), 1);
}

// The call's stops, asked while it waits: a closed input detaches (the run
// goes on), a cancelled call sends one cancel and keeps the record open.
TEST_F(DurableExecution, CallStopsDetachOrCancel) {
  const std::string command = gated("go");
  std::stop_source cancelled;
  std::stop_source closed;
  auto detached = std::async(std::launch::async, [&] {
    return execute({{"command", command}},
                   {.cancelled = cancelled.get_token(), .input_closed = closed.get_token()});
  });
  const testing::ScopeExit release([&] {
    touch("go");
    closed.request_stop();
  });
  std::string id;
  ASSERT_TRUE(testing::eventually([&] {
    std::error_code error;
    for (fs::directory_iterator run(remote_home_ / ".zelqa" / "ssh-executions" / scope(), error),
         end;
         !error && run != end; run.increment(error))
      // A start prepares its run under a hidden name, the runner's markers
      // included, until the folder takes the run's id.
      if (!run->path().filename().string().starts_with(".") && fs::exists(run->path() / "started"))
        id = run->path().filename().string();
    return !id.empty();
  }));
  closed.request_stop();
  const auto answer = detached.get();
  ASSERT_THAT(answer, testing::Succeeds());
  EXPECT_EQ((*answer)["detached"], true);
  EXPECT_EQ((*answer)["executionId"], id);
  EXPECT_FALSE(fs::exists(remote_run(id) / "exit"));

  const auto status_looks = [&] {
    const std::string log = testing::read_text(home_ / "logs" / "server-commands.jsonl");
    const std::string needle = "\"command\":\"execution status: " + id + "\"";
    int count = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
      ++count;
    return count;
  };
  const int looks_before = status_looks();
  closed = std::stop_source();
  auto cancelling = std::async(std::launch::async, [&] {
    return execute({{"command", command}},
                   {.cancelled = cancelled.get_token(), .input_closed = closed.get_token()});
  });
  // Declared after the call, so that it is cancelled before its future waits.
  const testing::ScopeExit cancel([&] { cancelled.request_stop(); });
  // The re-attached call is waiting once it has looked twice (the re-attach
  // and one poll).
  ASSERT_TRUE(testing::eventually([&] {
    return status_looks() >= looks_before + 2 ||
           cancelling.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  cancelled.request_stop();
  const auto stopped = cancelling.get();
  ASSERT_THAT(stopped, testing::Succeeds());
  EXPECT_EQ((*stopped)["cancelRequested"], true);
  EXPECT_EQ((*stopped)["executionId"], id);
  EXPECT_TRUE(fs::exists(remote_run(id) / "cancel-requested"));
  EXPECT_EQ(record(command)["completedResponse"], false);
  const auto status = status_or_cancel({{"executionId", id}}, "status");
  ASSERT_THAT(status, testing::Succeeds());
  EXPECT_THAT((*status)["state"].get<std::string>(), ::testing::AnyOf("running", "cancelled"));
}

// The caller dies while it waits: the run goes on, and the same command
// re-attaches to it from the record.
TEST_F(DurableExecution, ReattachesAfterTheCallerWasKilled) {
  const std::string command = gated("go");
  json args = arguments({{"command", command}});
  os::SpawnOptions options;
  options.argv = driver_argv(args);
  options.env = driver_env();
  auto caller = os::spawn(options);
  ASSERT_TRUE(caller) << caller.error().message;
  const testing::ScopeExit release([&] { touch("go"); });
  ASSERT_TRUE(testing::eventually(
      [&] { return fs::exists(record_path(command)) && fs::exists(mark("runs")); }));
  ASSERT_TRUE(caller->kill());
  ASSERT_TRUE(caller->wait());
  touch("go");
  const auto answer = execute({{"command", command}});
  ASSERT_THAT(answer, testing::Succeeds());
  EXPECT_EQ((*answer)["executionId"], record(command)["executionId"]);
  EXPECT_EQ((*answer)["state"], "finished");
  EXPECT_EQ((*answer)["stdout"], "begin\nend\n");
  EXPECT_EQ(line_count("runs"), 1);
}

// The SSH connection ends in the middle of a run (its sshd session
// processes are killed): the run goes on, and the call, or a re-attaching
// one when the call's poll failed, reports it finished with all its output.
TEST_F(DurableExecution, RunSurvivesALostConnection) {
  const std::string command = gated("go");
  auto waiting = std::async(std::launch::async, [&] { return execute({{"command", command}}); });
  const testing::ScopeExit release([&] { touch("go"); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(mark("runs")); }));
  const auto parent_of = [](pid_t pid) -> pid_t {
    const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) return 0;
    return static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', close + 2) + 1));
  };
  // The session processes of this peer: sshd processes below this test
  // process whose parent is an sshd too (the listener's children).
  std::vector<pid_t> sessions;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::read_text(entry.path() / "comm") != "sshd\n") continue;
    const pid_t pid = std::stoi(name);
    const pid_t parent = parent_of(pid);
    if (parent <= 1 || testing::read_text("/proc/" + std::to_string(parent) + "/comm") != "sshd\n")
      continue;
    for (pid_t up = parent; up > 1; up = parent_of(up)) {
      if (up == ::getpid()) {
        sessions.push_back(pid);
        break;
      }
    }
  }
  ASSERT_FALSE(sessions.empty());
  const int sign_ins = peer_->accepted_sign_ins();
  for (const pid_t pid : sessions) ::kill(pid, SIGKILL);
  for (const pid_t pid : sessions) EXPECT_TRUE(testing::process_ends_within(pid));
  const std::string id = record(command)["executionId"];
  EXPECT_TRUE(fs::exists(remote_run(id) / "started"));
  EXPECT_FALSE(fs::exists(remote_run(id) / "exit"));
  // The next poll needs a new connection.
  ASSERT_TRUE(testing::eventually([&] {
    return peer_->accepted_sign_ins() > sign_ins ||
           waiting.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  touch("go");
  auto answer = waiting.get();
  ASSERT_THAT(answer, testing::Succeeds());
  EXPECT_EQ((*answer)["executionId"], id);
  if ((*answer)["state"] == "unknown") answer = execute({{"command", command}});
  ASSERT_THAT(answer, testing::Succeeds());
  EXPECT_EQ((*answer)["executionId"], id);
  EXPECT_EQ((*answer)["state"], "finished");
  EXPECT_EQ((*answer)["stdout"], "begin\nend\n");
  EXPECT_EQ(line_count("runs"), 1);
}

// A run that the server had answered for and has lost since (its folder
// removed) is never started again: a re-run through the call's receipt, or
// through the open record of its command, answers that the run's record is
// gone from the server, and nothing runs.
TEST_F(DurableExecution, RunLostByTheServerIsNotStartedAgain) {
  const std::string gone_error =
      std::string(kRunRecordGoneText) + kStatusUnfinishedText + "Execution does not exist\n";
  const auto expect_gone = [&](const base::Result<json>& answer, const std::string& id) {
    ASSERT_THAT(answer, testing::Succeeds());
    EXPECT_EQ(answer->value("state", json()), "unknown") << answer->dump();
    EXPECT_EQ(answer->value("executionId", json()), id);
    EXPECT_EQ(answer->value("error", json()), gone_error);
    EXPECT_EQ(answer->value("recovery", json()), kRunRecordGoneRecoveryText);
    EXPECT_FALSE(fs::exists(remote_run(id)));
  };

  // Through the receipt, after the finished run was delivered.
  const std::string key(64, '7');
  const json receipt_call = {{"command", "echo run >> " + mark_arg("receipt")},
                             {"_zelqaRecoveryExecutionId", key},
                             {"_zelqaRecoveryCallId", "call-1"},
                             {"_zelqaRecoveryArgsHash", std::string(64, '8')}};
  const auto delivered = execute(receipt_call);
  ASSERT_THAT(delivered, testing::Succeeds());
  ASSERT_EQ((*delivered)["state"], "finished") << delivered->dump();
  EXPECT_EQ(record(receipt_call["command"].get<std::string>())["startAcknowledged"], true);
  lose_finished_run(key);
  expect_gone(execute(receipt_call), key);
  EXPECT_EQ(line_count("receipt"), 1);

  // Through the open record, after the wait timed out.
  const std::string command = gated("go");
  const testing::ScopeExit release([&] { touch("go"); });
  const auto waited = execute({{"command", command}, {"timeoutSeconds", 1}});
  ASSERT_THAT(waited, testing::Succeeds());
  ASSERT_EQ((*waited)["timedOut"], true) << waited->dump();
  const std::string id = (*waited)["executionId"];
  touch("go");
  lose_finished_run(id);
  expect_gone(execute({{"command", command}}), id);
  EXPECT_EQ(line_count("runs"), 1);
  EXPECT_EQ(record(command)["completedResponse"], false);
}

// Answers that name no run: the server does not know the id, the first
// request cannot be sent, the call is refused before anything is written.
TEST_F(DurableExecution, UnknownAndRefusedCalls) {
  const auto never = status_or_cancel({{"executionId", "never-started"}}, "status");
  EXPECT_THAT(
      never, testing::FailsWith(std::string(kStatusUnfinishedText) + "Execution does not exist\n"));
  EXPECT_FALSE(fs::exists(remote_run("never-started")));
  EXPECT_THAT(status_or_cancel({}, "cancel"), testing::FailsWith(kExecutionIdMissingText));

  // A receipt or a record whose start never reached the server (the
  // connection broke on its way): the re-run starts that id, once; a further
  // re-run attaches to it.
  const std::string key(64, 'f');
  const RecoveryIds ids{key, "call-9", std::string(64, '0')};
  ASSERT_TRUE(claim_call_receipt(execution_scope_dir(home_, kScope) / "calls", ids, key));
  const json orphan_call = {{"command", "echo run >> " + mark_arg("runs")},
                            {"_zelqaRecoveryExecutionId", key},
                            {"_zelqaRecoveryCallId", "call-9"},
                            {"_zelqaRecoveryArgsHash", ids.args_hash}};
  const auto orphan = execute(orphan_call);
  ASSERT_THAT(orphan, testing::Succeeds());
  EXPECT_EQ((*orphan)["state"], "finished") << orphan->dump();
  EXPECT_EQ((*orphan)["executionId"], key);
  const auto again = execute(orphan_call);
  ASSERT_THAT(again, testing::Succeeds());
  EXPECT_EQ((*again)["executionId"], key);
  EXPECT_EQ(line_count("runs"), 1);

  const std::string lost_command = "echo lost >> " + mark_arg("lost");
  const json lost_record = {{"commandSha256", base::sha256_hex(lost_command)},
                            {"completedResponse", false},
                            {"description", nullptr},
                            {"executionId", "start-never-arrived"},
                            {"sessionId", kSession}};
  testing::write_text(record_path(lost_command), lost_record.dump());
  const auto lost = execute({{"command", lost_command}});
  ASSERT_THAT(lost, testing::Succeeds());
  EXPECT_EQ((*lost)["state"], "finished") << lost->dump();
  EXPECT_EQ((*lost)["executionId"], "start-never-arrived");
  EXPECT_EQ(line_count("lost"), 1);

  json no_server = {{"_sessionId", kSession}, {"command", "true"}};
  const auto missing = execute_arguments(no_server);
  ASSERT_THAT(missing, testing::Succeeds());
  EXPECT_EQ((*missing)["state"], "unknown");
  EXPECT_EQ((*missing)["error"], kServerIdMissingText);

  const struct {
    json command;
    const char* error;
  } refused[] = {
      {"  \n\t", kCommandMissingText},
      {42, kCommandMissingText},
      {std::string("echo a\0b", 8), kCommandTooLargeText},
      {std::string(kMaxDurableCommandBytes + 1, '#'), kCommandTooLargeText},
  };
  for (const auto& [command, error] : refused)
    EXPECT_THAT(execute({{"command", command}}), testing::FailsWith(error))
        << command.dump().substr(0, 40);
  EXPECT_THAT(execute({{"command", "true"}, {"executionId", "bad id"}}),
              testing::FailsWith(kExecutionIdInvalidText));
}

// A command of the full 4 MiB travels on the remote shell's input and runs.
TEST_F(DurableExecution, LargestCommandRuns) {
  std::string command = "printf '%s' \"$(cat <<'BODY'\n";
  const std::string tail = "\nBODY\n)\" | wc -c";
  const std::size_t body = kMaxDurableCommandBytes - command.size() - tail.size();
  command += std::string(body, 'x');
  command += tail;
  ASSERT_EQ(command.size(), kMaxDurableCommandBytes);
  const auto answer = execute({{"command", command}});
  ASSERT_THAT(answer, testing::Succeeds());
  EXPECT_EQ((*answer)["state"], "finished") << answer->dump();
  EXPECT_EQ((*answer)["stdout"], std::to_string(body) + "\n");
}

// A start carries the archive program to a server once per process: the
// server keeps it beside the runs, and later starts carry its digest alone;
// a server that has lost its kept copy is sent the program again. The
// sessions of this test have a home of their own, so the kept copy is the
// test's own.
TEST_F(DurableExecution, ArchiveProgramTravelsOnceAndAgainWhenLost) {
  const auto own = with_own_home("home", "own-account");
  ASSERT_TRUE(own) << own.error().message;
  const fs::path& own_home = (*own)->home;
  const fs::path& home = (*own)->account;
  connection::Servers& servers = *(*own)->servers;

  const std::string program(execution_archive_program());
  const fs::path base = own_home / ".zelqa" / "ssh-executions";
  const fs::path kept = base / (".archive-program-" + base::sha256_hex(program));
  // Runs `command` and gives the digest of the archive program its run was
  // given.
  const auto archive_of_run = [&](const std::string& command) -> std::string {
    const auto answer = durable_execute(servers, {.scope = kScope, .command = command}, {});
    if (!answer || (*answer)["state"] != "finished") {
      ADD_FAILURE() << (answer ? answer->dump() : answer.error().message);
      return "";
    }
    return base::sha256_hex(testing::read_text(base / execution_scope(home.string(), kScope) /
                                               (*answer)["executionId"].get<std::string>() /
                                               "archive.py"));
  };
  const std::string whole = base::sha256_hex(program);

  EXPECT_EQ(archive_of_run("echo one"), whole);
  EXPECT_EQ(base::sha256_hex(testing::read_text(kept)), whole);
  struct stat kept_info {};
  ASSERT_EQ(::stat(kept.c_str(), &kept_info), 0);
  EXPECT_EQ(kept_info.st_mode & 07777, 0600u);

  // The next start takes what the kept copy holds: a stand-in shows that.
  const std::string stand_in = "# a stand-in for the kept program\n";
  testing::write_text(kept, stand_in);
  ASSERT_EQ(::chown(kept.c_str(), uid(), uid()), 0);
  EXPECT_EQ(archive_of_run("echo two"), base::sha256_hex(stand_in));

  fs::remove(kept);
  EXPECT_EQ(archive_of_run("echo three"), whole);
  EXPECT_EQ(base::sha256_hex(testing::read_text(kept)), whole);
}

// Every request carries the request script to a server once per process:
// the server keeps it beside the runs, and later requests carry its digest
// alone and run the kept copy; a server that has lost its copy is sent the
// script again, and the command still runs once. The sessions of this test
// have a home of their own, so the kept copy is the test's own.
TEST_F(DurableExecution, RequestScriptTravelsOnceAndAgainWhenLost) {
  const auto own = with_own_home("script-home", "script-account");
  ASSERT_TRUE(own) << own.error().message;
  const fs::path& own_home = (*own)->home;
  connection::Servers& servers = *(*own)->servers;

  const std::string script(detail::execution_request_script());
  const std::string digest = base::sha256_hex(script);
  const std::string end = "# The end of the request script " + digest + "\n";
  const fs::path kept = own_home / ".zelqa/ssh-executions" / (".request-script-" + digest);
  // Runs `command` (which appends a line to a file) and gives its output.
  const auto run = [&](const std::string& command) -> std::string {
    const auto answer = durable_execute(servers, {.scope = kScope, .command = command}, {});
    if (!answer || (*answer)["state"] != "finished") {
      ADD_FAILURE() << (answer ? answer->dump() : answer.error().message);
      return "";
    }
    return (*answer)["stdout"];
  };

  EXPECT_EQ(run("echo one | tee -a runs.txt"), "one\n");
  EXPECT_TRUE(testing::read_text(kept) == script + end) << "the kept copy is not the script";

  // The next request runs what the kept copy holds: a copy that leaves a
  // mark shows that.
  testing::write_text(kept, "touch \"$HOME/kept-copy-ran\"\n" + script + end);
  ASSERT_EQ(::chown(kept.c_str(), uid(), uid()), 0);
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  EXPECT_EQ(run("echo two | tee -a runs.txt"), "two\n");
  EXPECT_TRUE(fs::exists(own_home / "kept-copy-ran"));

  fs::remove(kept);
  EXPECT_EQ(run("echo three | tee -a runs.txt"), "three\n");
  EXPECT_TRUE(testing::read_text(kept) == script + end) << "the kept copy is not the script";
  EXPECT_EQ(testing::read_text(own_home / "runs.txt"), "one\ntwo\nthree\n");
}

// Several processes claim one recovery key at once, each with its own
// candidate: the hard link makes exactly one of them the winner, and all
// report the winner's id.
TEST(ExecutionReceipts, RaceBetweenProcessesHasOneWinner) {
  testing::TempDir folder;
  const auto calls = folder / "calls";
  const auto go = folder / "go";
  const std::string key(64, '7');
  std::vector<std::future<testing::ProcessRun>> claims;
  for (int i = 0; i < 6; ++i)
    claims.push_back(std::async(std::launch::async, [&, i] {
      return testing::run_process({ZELQA_DURABLE_DRIVER, "claim", calls.string(), key, "call-1",
                                   std::string(64, '8'), "candidate-" + std::to_string(i),
                                   go.string()});
    }));
  testing::write_text(go, "");
  std::set<std::string> ids;
  int winners = 0;
  for (auto& claim : claims) {
    const auto done = claim.get();
    ASSERT_EQ(done.exit_code, 0) << done.stderr_text;
    const json answer = json::parse(done.stdout_text);
    ASSERT_TRUE(answer.contains("executionId")) << answer;
    ids.insert(answer["executionId"]);
    winners += answer["existed"] == false ? 1 : 0;
  }
  EXPECT_EQ(winners, 1);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(testing::read_text(calls / (key + ".json")), json({{"argsHash", std::string(64, '8')},
                                                               {"callId", "call-1"},
                                                               {"executionId", *ids.begin()}})
                                                             .dump());
  // Only the receipt is left: every temporary file is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(calls), fs::directory_iterator()), 1);
}

// The recovery ids of tool arguments, and what an existing receipt must hold.
TEST(ExecutionReceipts, RecoveryIdsAndReceiptChecks) {
  const std::string hex(64, 'a');
  const struct {
    json arguments;
    std::optional<std::string> error;  // nullopt: accepted
  } cases[] = {
      {{{"_zelqaRecoveryCallId", "c"}, {"_zelqaRecoveryArgsHash", hex}}, std::nullopt},
      {{{"_zelqaRecoveryExecutionId", hex.substr(1)},
        {"_zelqaRecoveryCallId", "c"},
        {"_zelqaRecoveryArgsHash", hex}},
       kRecoveryKeyInvalidText},
      {{{"_zelqaRecoveryExecutionId", hex + "a"},
        {"_zelqaRecoveryCallId", "c"},
        {"_zelqaRecoveryArgsHash", hex}},
       kRecoveryKeyInvalidText},
      {{{"_zelqaRecoveryExecutionId", "g" + hex.substr(1)},
        {"_zelqaRecoveryCallId", "c"},
        {"_zelqaRecoveryArgsHash", hex}},
       kRecoveryKeyInvalidText},
      {{{"_zelqaRecoveryExecutionId", 7},
        {"_zelqaRecoveryCallId", "c"},
        {"_zelqaRecoveryArgsHash", hex}},
       kRecoveryKeyInvalidText},
      {{{"_zelqaRecoveryExecutionId", hex},
        {"_zelqaRecoveryCallId", ""},
        {"_zelqaRecoveryArgsHash", hex}},
       kRecoveryCallIdInvalidText},
      {{{"_zelqaRecoveryExecutionId", hex},
        {"_zelqaRecoveryCallId", std::string(257, 'c')},
        {"_zelqaRecoveryArgsHash", hex}},
       kRecoveryCallIdInvalidText},
      {{{"_zelqaRecoveryExecutionId", hex},
        {"_zelqaRecoveryCallId", std::string(256, 'c')},
        {"_zelqaRecoveryArgsHash", hex}},
       std::nullopt},
      {{{"_zelqaRecoveryExecutionId", hex}, {"_zelqaRecoveryCallId", "c"}},
       kRecoveryArgsHashInvalidText},
      {{{"_zelqaRecoveryExecutionId", hex},
        {"_zelqaRecoveryCallId", "c"},
        {"_zelqaRecoveryArgsHash", "ab"}},
       kRecoveryArgsHashInvalidText},
  };
  for (const auto& [arguments, error] : cases) {
    const auto ids = recovery_ids_from_args(arguments);
    if (error) {
      EXPECT_THAT(ids, testing::FailsWith(*error)) << arguments;
    } else {
      EXPECT_THAT(ids, testing::Succeeds()) << arguments;
    }
  }
  EXPECT_EQ(*recovery_ids_from_args({{"_zelqaRecoveryCallId", "c"}}), std::nullopt);

  testing::TempDir folder;
  const RecoveryIds ids{hex, "call-1", hex};
  const struct {
    std::string content;
    const char* error;
  } receipts[] = {
      {"not json", kReceiptInvalidText},
      {json({{"argsHash", hex}, {"callId", "call-2"}, {"executionId", "run"}}).dump(),
       kReceiptChangedText},
      {json({{"argsHash", std::string(64, 'A')}, {"callId", "call-1"}, {"executionId", "run"}})
           .dump(),
       kReceiptChangedText},
      {json({{"argsHash", hex}, {"callId", "call-1"}, {"executionId", "a run"}}).dump(),
       kReceiptExecutionInvalidText},
  };
  for (const auto& [content, error] : receipts) {
    testing::write_text(folder / (hex + ".json"), content);
    EXPECT_THAT(check_call_receipt(folder.path(), ids), testing::FailsWith(error)) << content;
    // An existing receipt is never repaired or replaced.
    EXPECT_THAT(claim_call_receipt(folder.path(), ids, "fresh"), testing::FailsWith(error))
        << content;
    EXPECT_EQ(testing::read_text(folder / (hex + ".json")), content);
  }
  fs::remove(folder / (hex + ".json"));
  EXPECT_THAT(check_call_receipt(folder.path(), ids), testing::FailsWith(kReceiptMissingText));
  EXPECT_THAT(check_call_receipt(folder.path(), {"short", "call-1", hex}),
              testing::FailsWith(kReceiptBindingInvalidText));
}

}  // namespace
}  // namespace zelqa::remote::execution
