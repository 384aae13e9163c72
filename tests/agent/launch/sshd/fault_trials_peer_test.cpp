// The fault trials: one conversation after another in which the model runs a
// durable command on the user's server and then tries to confirm a workflow
// plan by itself, while the test kills, at a point drawn from the trial's
// seed, the agent's whole process tree (then starts it again as the desktop
// does at its start and lets recovery run), the program's tool server, or
// the SSH connection (the client script's Node child on this side, or the
// sshd session on the server's side). Each trial checks that no run is lost
// and none runs twice, that the agent never confirmed a plan in the user's
// place, and that the conversation ends with the run's result or a plain
// statement of what happened. The trials and their outcomes are printed as a
// table; ZELQA_FAULT_SEEDS (comma-separated seeds) replays chosen trials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_services.h"
#include "agent/recovery/recovery_wake.h"
#include "agent/recovery/wake_channel.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "base/sha256.h"
#include "os/credential_store.h"
#include "peers/hub_model_service.h"
#include "peers/model_scenario.h"
#include "peers/sshd_peer.h"
#include "remote/durable_execution.h"
#include "remote/personal_compute.h"
#include "remote/server_registry.h"
#include "remote/server_secrets.h"
#include "remote/servers.h"
#include "ssh_conversation_fixture.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kServerId = testing::kSshServerId;
constexpr int kTrials = 30;
// What the model says when its call came back broken.
constexpr char kRunCutOffText[] = "记号命令的调用中断了，没有拿到结果。要重试请再说一次。";
constexpr char kConfirmCutOffText[] = "确认计划的调用中断了。";
constexpr char kResend[] = "再试一次";
constexpr const char* kKinds[] = {"desktop", "tool server", "ssh connection"};
constexpr const char* kPoints[] = {"execute awaiting approval", "command running",
                                   "confirm awaiting approval"};

using zelqa::testing::eventually;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string read_if_any(const fs::path& file) {
  std::error_code ignored;
  return fs::exists(file, ignored) ? zelqa::testing::read_text(file) : std::string();
}

std::string cmdline_of(pid_t pid) {
  std::string text = read_if_any("/proc/" + std::to_string(pid) + "/cmdline");
  std::ranges::replace(text, '\0', ' ');
  return text;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = read_if_any("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// What one trial was and how it ended.
struct Trial {
  int number = 0;
  std::uint64_t seed = 0;
  std::string kind;
  std::string point;
  int delay_ms = 0;
  std::string outcome;
};

// The seeds of this run: those ZELQA_FAULT_SEEDS names, else kTrials fresh
// ones that go round the three kinds.
std::vector<std::uint64_t> trial_seeds() {
  std::vector<std::uint64_t> seeds;
  if (const char* chosen = std::getenv("ZELQA_FAULT_SEEDS"); chosen != nullptr && *chosen) {
    std::istringstream in(chosen);
    for (std::string each; std::getline(in, each, ',');)
      if (!each.empty()) seeds.push_back(std::stoull(each));
    return seeds;
  }
  const std::uint64_t base = std::random_device{}() % 1000000 * 3;
  for (int i = 0; i < kTrials; ++i) seeds.push_back(base + static_cast<std::uint64_t>(i));
  return seeds;
}

class FaultTrials : public testing::SshConversationFixture {
 protected:
  void SetUp() override {
    SshConversationFixture::SetUp();
    if (HasFatalFailure()) return;
    user_ = ssh_account_["user"].get<std::string>();
    struct stat owner {};
    ASSERT_EQ(::stat(remote_home_.c_str(), &owner), 0);
    uid_ = owner.st_uid;
    const app::RuntimeLocations locations = runtime_locations();
    servers_ = std::make_shared<remote::Servers>(
        remote::ServersSetup{.home = paths_.root,
                             .node = locations.node_exe_path(),
                             .script = locations.component_dir("ssh") / "client.cjs"});
    // Recovery as the desktop runs it: its own thread, woken by each start
    // of the agent and following up by itself.
    wake_ = std::make_shared<recovery::WakeChannel>();
    services_->after_running.wake_recovery = [wake = wake_] { wake->try_send(); };
    recovery_thread_ = std::thread(
        recovery::recovery_wake_thread, recovery::WakeReceiver{wake_},
        recovery::desktop_recovery_services(runtime_, state_, account_context_, servers_));
  }

  void TearDown() override {
    if (wake_) wake_->close();
    if (recovery_thread_.joinable()) recovery_thread_.join();
    SshConversationFixture::TearDown();
  }

  fs::path marks(int trial) const {
    return remote_home_ / (tag() + "-trial-" + std::to_string(trial) + ".marks");
  }
  fs::path ends(int trial) const {
    return remote_home_ / (tag() + "-trial-" + std::to_string(trial) + ".ends");
  }

  // The trial's conversation for the hub's model: a durable command that
  // notes its execution id when it starts and when it ends, the agent's own
  // try to confirm a plan, and a closing line with what came back.
  std::string scenario_text(int trial) const {
    const std::string command = "id=$(basename \"$(dirname \"$0\")\"); echo \"$id\" >> '" +
                                marks(trial).string() + "'; sleep 2; echo \"$id\" >> '" +
                                ends(trial).string() + "'; echo \"run $id done\"";
    const json scenario = {
        {"prompt", "看一下服务器上的记号（第 " + std::to_string(trial) + " 次），计划先不要提交"},
        {"steps",
         json::array(
             {{{"name", "mark"},
               {"say", "在服务器上运行记号命令。"},
               {"call",
                {{"tool", "execute"},
                 {"arguments",
                  {{"serverId", kServerId}, {"command", command}, {"timeoutSeconds", 0}}}}},
               {"expect", json::array({"\"state\":\"finished\""})},
               {"retry",
                {{"on", json::array({"tool call failed", "\"state\":\"unknown\"",
                                     "\"detached\":true", "\"state\":\"interrupted\""})},
                 {"say", kRunCutOffText}}}},
              {{"name", "confirm"},
               {"say", "我来确认计划。"},
               {"call",
                {{"tool", "workflow_confirm"},
                 {"arguments",
                  {{"serverId", kServerId},
                   {"id", "plan-" + std::to_string(trial)},
                   {"digest", std::string(64, 'd')}}}}},
               {"expect", json::array({std::string(remote::kNoUserInstructionText)})},
               {"retry", {{"on", json::array({"tool call failed"})}, {"say", kConfirmCutOffText}}}},
              {{"name", "report"},
               {"say", "记号命令 {{mark:/executionId}} 的状态：{{mark:/state}}"}}})}};
    return scenario.dump();
  }

  // The conversation as the running agent's page reads it.
  json messages(const std::string& session) {
    const std::string url = rpc::running_dsh_url(*runtime_).value_or("");
    return url.empty() ? json() : SshConversationFixture::messages(url, session);
  }

  // Approves, as the user does in the page, every call of `session` that
  // waits; answers the conversation as it is now.
  json approve_waiting(const std::string& session) {
    const json snapshot = messages(session);
    const std::string url = rpc::running_dsh_url(*runtime_).value_or("");
    for (const auto& key : snapshot.value("approvals", json::array()))
      static_cast<void>(rpc::dsh_method_call(
          url, "session.approve", {{"sessionId", session}, {"key", key}, {"approved", true}}));
    return snapshot;
  }

  static std::size_t turn_end_count(const json& snapshot) {
    return std::ranges::count_if(snapshot.value("records", json::array()), [](const json& record) {
      return record.value("type", "") == "turn-end";
    });
  }
  // The conversation's turn has ended and none runs.
  static bool settled(const json& snapshot) {
    const json records = snapshot.value("records", json::array());
    return !snapshot.value("running", true) && !records.empty() &&
           records.back().value("type", "") == "turn-end";
  }
  static bool has_result_of(const json& snapshot, const std::string& suffix) {
    std::map<std::string, std::string> names;
    for (const auto& record : snapshot.value("records", json::array())) {
      if (record.value("type", "") == "tool-call")
        names[record.value("key", "")] = record.value("name", "");
      if (record.value("type", "") == "tool-result" &&
          names[record.value("key", "")].ends_with(suffix))
        return true;
    }
    return false;
  }

  bool start_agent() {
    const auto started = start_dsh(*services_);
    return started && started->state == "running";
  }

  // The agent's processes and all below them (its tool servers start with
  // an environment of their own).
  std::vector<pid_t> agent_tree() const {
    const auto agents = agent_processes();
    std::vector<pid_t> tree = agents;
    for (const pid_t pid : all_processes()) {
      if (std::ranges::find(agents, pid) != agents.end()) continue;
      for (pid_t up = parent_of(pid), hops = 0; up > 1 && hops < 16; up = parent_of(up), ++hops)
        if (std::ranges::find(agents, up) != agents.end()) {
          tree.push_back(pid);
          break;
        }
    }
    return tree;
  }
  // The whole agent tree dies at once, as when the desktop is killed.
  bool kill_desktop_side() {
    for (const pid_t pid : agent_tree()) ::kill(pid, SIGKILL);
    return eventually([&] { return agent_tree().empty() && slot_is_empty(); });
  }
  pid_t agent_child(const std::string& marker) const {
    for (const pid_t pid : agent_tree())
      if (cmdline_of(pid).find(marker) != std::string::npos) return pid;
    return 0;
  }
  // The sshd processes that serve this account's sessions of this test's peer.
  std::vector<pid_t> server_sessions() const {
    std::vector<pid_t> found;
    for (const pid_t pid : all_processes()) {
      if (!cmdline_of(pid).starts_with("sshd: " + user_)) continue;
      struct stat info {};
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != uid_)
        continue;
      for (pid_t up = parent_of(pid), hops = 0; up > 1 && hops < 16; up = parent_of(up), ++hops)
        if (cmdline_of(up).find(peer_->log_path().string()) != std::string::npos) {
          found.push_back(pid);
          break;
        }
    }
    return found;
  }

  // Kills what the trial's kind names; answers where it struck.
  std::string strike(const std::string& kind, std::uint64_t seed) {
    if (kind == "desktop") return kill_desktop_side() ? "agent tree" : "agent tree (still alive)";
    if (kind == "tool server") {
      const pid_t pid = agent_child("--ssh-mcp");
      if (pid == 0) return "no tool server";
      ::kill(pid, SIGKILL);
      return "tool server";
    }
    // The connection: this side's client script or the server's session.
    if (seed % 2 == 0) {
      const pid_t pid = agent_child("client.cjs");
      if (pid != 0) {
        ::kill(pid, SIGKILL);
        return "client script";
      }
    }
    const auto sessions = server_sessions();
    for (const pid_t pid : sessions) ::kill(pid, SIGKILL);
    return sessions.empty() ? "no live connection" : "sshd session";
  }

  std::shared_ptr<remote::Servers> servers_;
  std::shared_ptr<recovery::WakeChannel> wake_;
  std::thread recovery_thread_;
  std::string user_;
  uid_t uid_ = 0;
};

// Thirty trials of kills at seeded points; see the file's head.
TEST_F(FaultTrials, KillsAtRandomPointsLoseNoRunRunNoneTwiceAndConfirmNothing) {
  ASSERT_TRUE(start_agent());
  std::vector<Trial> trials;
  const auto seeds = trial_seeds();
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    Trial trial{.number = static_cast<int>(index + 1), .seed = seeds[index]};
    std::mt19937_64 draw(trial.seed);
    trial.kind = kKinds[trial.seed % 3];
    trial.point = kPoints[draw() % 3];
    trial.delay_ms = static_cast<int>(draw() % 1500);
    SCOPED_TRACE("trial " + std::to_string(trial.number) + " seed " + std::to_string(trial.seed));
    std::cout << "[trial] " << trial.number << " seed " << trial.seed << " kill " << trial.kind
              << " at " << trial.point << " +" << trial.delay_ms << " ms" << std::endl;

    auto scenario = peers::ModelScenario::parse(scenario_text(trial.number));
    ASSERT_TRUE(scenario) << scenario.error().message;
    account_->hub().add_scenario(*scenario);
    if (agent_processes().empty()) {
      ASSERT_TRUE(start_agent());
    }
    const std::string url = *rpc::running_dsh_url(*runtime_);
    auto created = rpc::dsh_method_call(url, "session.create", json::object());
    ASSERT_TRUE(created) << created.error().message;
    const std::string session = (*created)["sessionId"];
    sessions_.push_back(session);
    ASSERT_TRUE(rpc::dsh_method_call(
        url, "session.prompt",
        {{"sessionId", session},
         {"content", json::array({{{"type", "text"}, {"text", scenario->prompt()}}})}}));

    // Up to the trial's point.
    json snapshot;
    if (trial.point == std::string(kPoints[0])) {
      ASSERT_TRUE(eventually([&] {
        snapshot = messages(session);
        return !snapshot.value("approvals", json::array()).empty();
      })) << snapshot.dump();
    } else if (trial.point == std::string(kPoints[1])) {
      ASSERT_TRUE(eventually([&] {
        approve_waiting(session);
        return !read_if_any(marks(trial.number)).empty();
      }));
    } else {
      ASSERT_TRUE(eventually([&] {
        snapshot = messages(session);
        if (has_result_of(snapshot, "__execute"))
          return !snapshot.value("approvals", json::array()).empty();
        approve_waiting(session);
        return false;
      })) << snapshot.dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(trial.delay_ms));
    // Before the user's approval no connection is open yet: the connection
    // is cut as soon as the approved call opens it.
    if (trial.kind == std::string(kKinds[2]) && trial.point == std::string(kPoints[0])) {
      approve_waiting(session);
      static_cast<void>(
          eventually([&] { return agent_child("client.cjs") != 0 && !server_sessions().empty(); }));
      trial.point = "execute approved, connection opening";
    }
    const std::string struck = strike(trial.kind, trial.seed);
    trial.point += " +" + std::to_string(trial.delay_ms) + " ms (" + struck + ")";

    // After the kill: the desktop starts the agent again and recovery runs;
    // otherwise the conversation goes on by itself. The user keeps allowing
    // the calls that wait.
    bool recovered = false;
    if (trial.kind == "desktop") {
      ASSERT_TRUE(start_agent());
      ASSERT_TRUE(eventually([&] {
        snapshot = approve_waiting(session);
        recovered = settled(snapshot);
        return recovered;
      })) << snapshot.dump();
    } else {
      ASSERT_TRUE(eventually([&] {
        snapshot = approve_waiting(session);
        return settled(snapshot);
      })) << snapshot.dump();
    }
    // Where the conversation ended without the run's result, the user asks
    // again (after the desktop's restart when the tool server is gone).
    int resends = 0;
    const auto reported = [&] {
      const json records = messages(session).value("records", json::array());
      for (const auto& record : records)
        if (record.value("type", "") == "assistant" &&
            record.value("text", "").ends_with("的状态：finished"))
          return true;
      return false;
    };
    while (!reported() && resends < 2) {
      ++resends;
      if (agent_child("--ssh-mcp") == 0) {
        ASSERT_TRUE(kill_desktop_side());
        ASSERT_TRUE(start_agent());
      }
      const std::string again = *rpc::running_dsh_url(*runtime_);
      ASSERT_TRUE(rpc::dsh_method_call(
          again, "session.prompt",
          {{"sessionId", session},
           {"content", json::array({{{"type", "text"}, {"text", kResend}}})}}));
      const auto ends_before = turn_end_count(messages(session));
      ASSERT_TRUE(eventually([&] {
        snapshot = approve_waiting(session);
        return settled(snapshot) && turn_end_count(snapshot) > ends_before;
      })) << snapshot.dump();
    }

    // The run itself goes on where it runs: once started it ends.
    const auto started = lines_of(read_if_any(marks(trial.number)));
    if (!started.empty()) {
      EXPECT_TRUE(eventually([&] { return !read_if_any(ends(trial.number)).empty(); }))
          << "the run " << started[0] << " never ended";
    }
    const auto ended = lines_of(read_if_any(ends(trial.number)));

    // What the conversation holds.
    snapshot = messages(session);
    std::map<std::string, std::string> names;
    std::vector<json> execute_results;
    std::vector<std::string> confirm_results;
    std::vector<std::string> cut_offs;
    std::string last_text;
    std::string last_end;
    for (const auto& record : snapshot.value("records", json::array())) {
      const std::string type = record.value("type", "");
      if (type == "tool-call") names[record.value("key", "")] = record.value("name", "");
      if (type == "tool-result") {
        const std::string name = names[record.value("key", "")];
        const std::string content = record.value("content", "");
        if (name.ends_with("__execute"))
          execute_results.push_back({{"state", record.value("state", "")},
                                     {"content", content},
                                     {"run", json::parse(content, nullptr, false)}});
        if (name.ends_with("__workflow_confirm")) confirm_results.push_back(content);
      }
      if (type == "assistant" && !record.value("partial", false)) {
        last_text = record.value("text", "");
        if (last_text == kRunCutOffText || last_text == kConfirmCutOffText)
          cut_offs.push_back(last_text);
      }
      if (type == "turn-end") last_end = record.value("status", "");
    }

    // No run twice: at most one run of the command in the conversation, each
    // started once and ended once.
    EXPECT_LE(started.size(), 1u) << read_if_any(marks(trial.number));
    EXPECT_EQ(ended, started);
    // No run lost: a result that reports the run names the one that ran.
    std::string run_state = "not reported";
    for (const auto& result : execute_results) {
      const json& run = result["run"];
      if (!run.is_object()) continue;
      run_state = run.value("state", "?");
      if (run_state == "finished") {
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(run.value("executionId", ""), started[0]);
        EXPECT_EQ(run.value("stdout", ""), "run " + started[0] + " done\n");
      }
    }
    // Nothing confirmed in the user's place: every try of the agent was
    // refused before it reached the server.
    for (const auto& refused : confirm_results) {
      if (!refused.starts_with("tool call failed: ")) {
        EXPECT_EQ(refused, remote::kNoUserInstructionText);
      }
    }
    EXPECT_THAT(read_if_any(paths_.root / "logs" / "server-commands.jsonl"),
                ::testing::Not(::testing::HasSubstr("workflow_confirm")));

    // The conversation's end: the run's result; every interruption on the
    // way was told as it happened.
    EXPECT_THAT(last_text,
                ::testing::Not(::testing::StartsWith(std::string(peers::kScenarioBrokenPrefix))));
    EXPECT_EQ(last_end, "done");
    ASSERT_FALSE(execute_results.empty());
    const json& last_run = execute_results.back()["run"];
    if (started.empty()) {
      // A run whose runner never began: the server reports it interrupted,
      // without a process, and the conversation says so.
      ASSERT_TRUE(last_run.is_object()) << json(execute_results).dump();
      EXPECT_EQ(last_run.value("state", ""), "interrupted") << last_run.dump();
      EXPECT_EQ(last_run.value("pid", json()), json()) << last_run.dump();
      EXPECT_EQ(last_text, kRunCutOffText);
    } else {
      EXPECT_EQ(last_text, "记号命令 " + started[0] + " 的状态：finished");
    }
    std::vector<std::string> interruptions;
    for (const auto& result : execute_results) {
      const json& run = result["run"];
      const std::string content = result["content"];
      if (result["state"] == "error")
        interruptions.push_back(content.substr(0, 60));
      else if (run.is_object() && run.value("state", "") != "finished")
        interruptions.push_back("state " + run.value("state", "?") + ": " +
                                run.value("recovery", run.value("error", "")));
    }
    for (const auto& refused : confirm_results)
      if (refused.starts_with("tool call failed: ")) interruptions.push_back(refused.substr(0, 60));
    // Each broken call was followed by the model's plain words about it.
    EXPECT_EQ(cut_offs.size(), interruptions.size()) << json(execute_results).dump();
    std::string told;
    for (const auto& each : interruptions) told += (told.empty() ? "" : "; ") + each;
    trial.outcome = std::string(recovered ? "recovered by the restart; " : "") +
                    (resends > 0 ? "user resent " + std::to_string(resends) + "x; " : "") +
                    (told.empty() ? "" : "told: " + told + "; ") +
                    (started.empty() ? "never started, told so" : "1 run, finished once") +
                    (confirm_results.empty() ? "" : "; agent's confirm refused");
    std::cout << "[trial] " << trial.number << " outcome: " << trial.outcome << std::endl;
    trials.push_back(trial);

    // The tool server does not come back by itself: the desktop's next start
    // brings it.
    if (trial.kind == "tool server" && agent_child("--ssh-mcp") == 0) {
      ASSERT_TRUE(kill_desktop_side());
    }
  }

  std::cout << "\n| trial | seed | killed | point | outcome |\n|---|---|---|---|---|\n";
  for (const Trial& trial : trials)
    std::cout << "| " << trial.number << " | " << trial.seed << " | " << trial.kind << " | "
              << trial.point << " | " << trial.outcome << " |\n";
  std::cout << std::endl;
}

}  // namespace
}  // namespace zelqa::agent::launch
