// What the agent runtime tests share: a headless window shell with window
// "main" and the page's view "ui" (which records the events), account folders
// in a temporary directory, one runtime, and a starter that puts the
// installed stand-in agent shell into the runtime's slots the way the launch
// does: under the launch lock, with a fresh "starting" status, in a
// kill-on-close job below a holder, then the launch's wait until the status
// has left "starting". The starter serves the watching and stopping tests, which run
// without a signed-in account; the launch itself (`dsh_start`, which needs
// one for its bridge and its guard) has dsh_start_fixture.h.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/launch/dsh_stop.h"
#include "agent/launch/dsh_watch.h"
#include "agent/launch/runtime.h"
#include "app/runtime_locations.h"
#include "base/uuid.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::agent::testing {

using namespace std::chrono_literals;

// A short guard wait and exit poll, so that an unanswered guard costs half a second.
inline constexpr launch::DshWatchTimings kQuickTimings{.guard_limit = 500ms,
                                                       .exit_poll_interval = 100ms};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// True while the process exists and has not ended (a zombie has ended).
inline bool process_runs(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

// Waits (at most `limit`) until the process has ended; true when it has.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process_runs(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The processes whose parent is `pid`.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::istringstream list(
      read_text("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
  std::vector<pid_t> children;
  for (pid_t child = 0; list >> child;) children.push_back(child);
  return children;
}

struct StandInOptions {
  // DSH_TEST_SWITCHES.
  std::string switches;
  // What the guard file holds when the agent starts, given this launch's
  // nonce; nothing means no file.
  std::function<std::optional<std::string>(const std::string& nonce)> guard_file =
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  std::chrono::milliseconds readiness_limit = zelqa::testing::kHangLimit;
  // Told the agent's process id once it is watched, while the launch still waits.
  std::function<void(pid_t)> on_watching;
  // Told when the readiness wait is over, while the launch lock is still held.
  std::function<void()> on_launch_end;
};

struct StandInStart {
  pid_t pid = -1;
  std::string nonce;
};

class DshFixture : public ::testing::Test {
 protected:
  virtual launch::DshWatchTimings timings() const { return kQuickTimings; }

  void SetUp() override {
    harness_ = std::make_unique<zelqa::testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_), [](shell::WindowShell&) {});
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&]() -> base::Result<void> {
      TRY(shell().create_window({.label = "main", .title = "Zelqa", .inner_size = {800, 600}}));
      return shell().add_web_view("main", {.label = "ui", .url = "http://127.0.0.1:1/"});
    }),
                zelqa::testing::Succeeds());
    paths_.root = temp_ / "root";
    paths_.dsh_home = temp_ / "root" / "dsh";
    paths_.workspace = temp_ / "workspace";
    paths_.logs = temp_ / "root" / "logs";
    for (const auto& folder : {paths_.dsh_home, paths_.workspace, paths_.logs}) {
      std::filesystem::create_directories(folder);
    }
    runtime_ = launch::new_dsh_runtime(timings());
  }

  void TearDown() override {
    if (harness_ && harness_->error().empty()) {
      launch::dsh_shutdown(runtime_, shell());
      // The watching threads emit through the shell: it must outlive them.
      EXPECT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
    }
    harness_.reset();
  }

  shell::WindowShell& shell() { return harness_->shell(); }

  // The payloads of the "dsh" events the page has received so far, once the
  // window thread has delivered everything sent before.
  std::vector<nlohmann::json> dsh_events() {
    return harness_->on_main([&] {
      std::vector<nlohmann::json> events;
      for (const auto& script : backend_->web_views().at("ui").evaluated_scripts) {
        auto message = shell::decode_bridge_delivery_script(script);
        if (!message || (*message)["event"] != "event" || (*message)["payload"]["type"] != "dsh")
          continue;
        events.push_back((*message)["payload"]);
      }
      return events;
    });
  }

  // Waits until the page has received at least `count` "dsh" events.
  bool wait_for_events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
    while (dsh_events().size() < count) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Polls the status until `holds` is true, at most `limit`.
  bool wait_for_status(const std::function<bool(const records::DshStatus&)>& holds,
                       std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (holds(launch::read_dsh_status(*runtime_))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return holds(launch::read_dsh_status(*runtime_));
  }
  bool wait_for_state(const std::string& state,
                      std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
    return wait_for_status([&](const records::DshStatus& status) { return status.state == state; },
                           limit);
  }

  // Starts the installed stand-in agent shell as described at the top.
  base::Result<StandInStart> start_stand_in(const StandInOptions& options) {
    const app::RuntimeLocations runtime(zelqa::testing::runtime_dir(),
                                        zelqa::testing::source_path(""));
    StandInStart start{.nonce = base::new_uuid_text()};
    const std::filesystem::path guard = launch::dsh_guard_file(paths_);
    std::filesystem::remove(guard);
    if (const auto content = options.guard_file(start.nonce))
      std::ofstream(guard, std::ios::binary) << *content;
    // No patch file: no plug-in, so nobody touches the guard file.
    std::filesystem::remove(paths_.dsh_home / "cordis.patch.yml");

    std::lock_guard launch(runtime_->launch_lock());
    runtime_->replace_status(records::DshStatus{.state = "starting"});
    launch::emit_dsh_status(*runtime_, shell());

    os::SpawnOptions spawn;
    spawn.argv = {runtime.node_exe_path().string(),
                  "--expose-internals",
                  "--max-http-header-size=65536",
                  runtime.dsh_entry_script().string(),
                  "web",
                  "--port",
                  "0",
                  "--no-open"};
    spawn.working_dir = paths_.workspace;
    spawn.env = {
        {"DSH_HOME", paths_.dsh_home.string()},
        {"DSH_TEST_SWITCHES", options.switches},
        {"ZELQA_AUTH_EXECUTABLE", ""},
        {"ZELQA_AUTH_GUARD_NONCE", start.nonce},
        {"ZELQA_AUTH_GUARD_FILE", guard.string()},
        {"ZELQA_ACCOUNT_HOME", (temp_ / "account-home").string()},
        {"KAVREL_HOME", paths_.root.string()},
        {"ZELQA_MEMORY_MANAGEMENT_TOKEN", runtime_->memory_management_token()},
        {"NODE_OPTIONS", std::nullopt},
        // The account check must not reach the test run's own session bus.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (temp_ / "no-bus").string()},
    };
    spawn.stdout_mode = os::StdioMode::piped;
    spawn.stderr_mode = os::StdioMode::piped;
    spawn.end_descendants_with_it = true;
    TRY_ASSIGN(os::Child child, os::spawn(spawn));
    TRY_ASSIGN(os::KillOnCloseJob job, os::assign_kill_on_close_job(child));
    start.pid = child.pid();
    launch::watch_dsh_process(runtime_, shell(), paths_, std::move(child), std::move(job),
                              start.nonce);
    if (options.on_watching) options.on_watching(start.pid);

    runtime_->wait_while_starting(options.readiness_limit);
    if (options.on_launch_end) options.on_launch_end();
    return start;
  }

  // A plain `cat` as the agent: what the test writes to `input` comes out on
  // its standard output, so a test can say exactly which lines the agent prints.
  struct EchoAgent {
    pid_t pid = -1;
    std::string nonce;
    os::UniqueFd input;
  };
  base::Result<EchoAgent> start_echo_agent() {
    runtime_->replace_status(records::DshStatus{.state = "starting"});
    os::SpawnOptions spawn;
    spawn.argv = {"cat"};
    spawn.stdin_mode = os::StdioMode::piped;
    spawn.stdout_mode = os::StdioMode::piped;
    spawn.stderr_mode = os::StdioMode::piped;
    TRY_ASSIGN(os::Child child, os::spawn(spawn));
    TRY_ASSIGN(os::KillOnCloseJob job, os::assign_kill_on_close_job(child));
    EchoAgent agent{
        .pid = child.pid(), .nonce = base::new_uuid_text(), .input = child.take_stdin()};
    launch::watch_dsh_process(runtime_, shell(), paths_, std::move(child), std::move(job),
                              agent.nonce);
    return agent;
  }

  void write_guard(const std::string& content) {
    std::ofstream(launch::dsh_guard_file(paths_), std::ios::binary | std::ios::trunc) << content;
  }

  zelqa::testing::TempDir temp_;
  std::unique_ptr<zelqa::testing::ShellHarness> harness_;
  shell::HeadlessBackend* backend_ = nullptr;
  app::AppPaths paths_;
  std::shared_ptr<launch::DshRuntime> runtime_;
};

}  // namespace zelqa::agent::testing
