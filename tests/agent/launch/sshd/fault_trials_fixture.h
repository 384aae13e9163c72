// What the fault trials share: the conversation fixture with recovery
// running as the desktop runs it, the agent's process tree and the sshd
// sessions of this test's peer found in /proc, the kills of the three kinds,
// the trials' seeds and the table printed at the end.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check.h"
#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_services.h"
#include "agent/recovery/recovery_wake.h"
#include "agent/recovery/wake_channel.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "peers/hub_model_service.h"
#include "peers/model_scenario.h"
#include "remote/connection/servers.h"
#include "ssh_conversation_fixture.h"
#include "testing/processes.h"
#include "testing/series.h"

namespace zelqa::agent::testing {

namespace faults {

using nlohmann::json;
namespace fs = std::filesystem;

inline constexpr const char* kKinds[] = {"desktop", "tool server", "ssh connection"};

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

inline std::string read_if_any(const fs::path& file) {
  std::error_code ignored;
  return fs::exists(file, ignored) ? zelqa::testing::read_text(file) : std::string();
}

inline std::string cmdline_of(pid_t pid) {
  std::string text = read_if_any("/proc/" + std::to_string(pid) + "/cmdline");
  std::ranges::replace(text, '\0', ' ');
  return text;
}

inline pid_t parent_of(pid_t pid) {
  const std::string stat = read_if_any("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

inline std::vector<pid_t> all_processes() {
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

// The trials and their outcomes as one table.
inline void print_trials(const std::vector<Trial>& trials) {
  std::cout << "\n| trial | seed | killed | point | outcome |\n|---|---|---|---|---|\n";
  for (const Trial& trial : trials)
    std::cout << "| " << trial.number << " | " << trial.seed << " | " << trial.kind << " | "
              << trial.point << " | " << trial.outcome << " |\n";
  std::cout << std::endl;
}

}  // namespace faults

class FaultTrialsFixture : public SshConversationFixture {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    SshConversationFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    user_ = ssh_account_["user"].get<std::string>();
    struct stat owner {};
    ASSERT_EQ(::stat(remote_home_.c_str(), &owner), 0);
    uid_ = owner.st_uid;
    const app::RuntimeLocations locations = runtime_locations();
    servers_ = std::make_shared<remote::connection::Servers>(remote::connection::ServersSetup{
        .home = paths_.root,
        .node = locations.node_exe_path(),
        .script = locations.component_dir("ssh") / "client.cjs",
        // The signed-in account's references, as the desktop reads them.
        .account_refs = [account = account_context_, root = paths_.root] {
          return account::hub_account_refs(*account, root);
        }});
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

  // The trial that `seed` draws: the kind of kill goes round with the seed,
  // the point and the delay after it (below that point's most) are drawn;
  // printed as it starts.
  static faults::Trial draw_trial(int number, std::uint64_t seed, const char* const (&points)[3],
                                  const int (&delay_most_ms)[3]) {
    faults::Trial trial{.number = number, .seed = seed};
    std::mt19937_64 draw(seed);
    trial.kind = faults::kKinds[seed % 3];
    const std::size_t point = draw() % 3;
    trial.point = points[point];
    trial.delay_ms = static_cast<int>(draw() % static_cast<std::uint64_t>(delay_most_ms[point]));
    std::cout << "[trial] " << trial.number << " seed " << trial.seed << " kill " << trial.kind
              << " at " << trial.point << " +" << trial.delay_ms << " ms" << std::endl;
    return trial;
  }

  // The user's message in `session`, sent to the running agent.
  bool say(const std::string& session, const std::string& text) {
    const std::string url = rpc::running_dsh_url(*runtime_).value_or("");
    return !url.empty() &&
           rpc::dsh_method_call(url, "session.prompt",
                                {{"sessionId", session},
                                 {"content", json::array({{{"type", "text"}, {"text", text}}})}})
               .has_value();
  }

  // A new conversation whose model plays `scenario_text`, its prompt sent;
  // the agent is started first when it is gone. Sets `session`.
  void open_conversation(const std::string& scenario_text, std::string& session) {
    auto scenario = peers::ModelScenario::parse(scenario_text);
    ASSERT_TRUE(scenario) << scenario.error().message;
    account_->hub().add_scenario(*scenario);
    if (agent_processes().empty()) {
      ASSERT_TRUE(start_agent());
    }
    auto created =
        rpc::dsh_method_call(*rpc::running_dsh_url(*runtime_), "session.create", json::object());
    ASSERT_TRUE(created) << created.error().message;
    session = (*created)["sessionId"];
    sessions_.push_back(session);
    ASSERT_TRUE(say(session, scenario->prompt()));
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
    for (const pid_t pid : faults::all_processes()) {
      if (std::ranges::find(agents, pid) != agents.end()) continue;
      for (pid_t up = faults::parent_of(pid), hops = 0; up > 1 && hops < 16;
           up = faults::parent_of(up), ++hops)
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
    return zelqa::testing::eventually([&] { return agent_tree().empty() && slot_is_empty(); });
  }
  pid_t agent_child(const std::string& marker) const {
    for (const pid_t pid : agent_tree())
      if (faults::cmdline_of(pid).find(marker) != std::string::npos &&
          !zelqa::testing::is_process_holder(pid))
        return pid;
    return 0;
  }
  // The sshd processes that serve this account's sessions of this test's peer.
  std::vector<pid_t> server_sessions() const {
    std::vector<pid_t> found;
    for (const pid_t pid : faults::all_processes()) {
      if (!faults::cmdline_of(pid).starts_with("sshd: " + user_)) continue;
      struct stat info {};
      if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0 || info.st_uid != uid_)
        continue;
      for (pid_t up = faults::parent_of(pid), hops = 0; up > 1 && hops < 16;
           up = faults::parent_of(up), ++hops)
        if (faults::cmdline_of(up).find(peer_->log_path().string()) != std::string::npos) {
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

  std::shared_ptr<remote::connection::Servers> servers_;
  std::shared_ptr<recovery::WakeChannel> wake_;
  std::thread recovery_thread_;
  std::string user_;
  uid_t uid_ = 0;
};

}  // namespace zelqa::agent::testing
