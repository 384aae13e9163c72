// What the desktop tests share: the files and waits of testing/files.h, a
// private environment for the restart tests, and driving a running page.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/runtime_locations.h"
#include "desktop/application.h"
#include "os/environment.h"
#include "os/process.h"
#include "testing/run_process.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::desktop {

using testing::eventually;
using testing::read_text;

// The value the page last wrote to `ui_log` under `tag`; empty before any.
inline std::string last_reported(const std::filesystem::path& ui_log, const std::string& tag) {
  std::string found;
  std::istringstream lines(read_text(ui_log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(tag + " ")) found = line.substr(tag.size() + 1);
  }
  return found;
}

// The program's data home is `dir`/home; no earlier restart is pending.
inline void use_restart_test_environment(const testing::TempDir& dir) {
  for (const auto& [name, value] : std::map<std::string, std::optional<std::string>>{
           {"ZELQA_HOME", (dir / "home").string()},
           {"KAVREL_HOME", std::nullopt},
           {"ZELQA_ACCOUNT_HOME", std::nullopt},
           {"ZELQA_LOGIN_RESTART", std::nullopt},
           {"ZELQA_SKIP_STARTUP_INTRO", std::nullopt},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"XDG_CACHE_HOME", (dir / "cache").string()},
           {"NO_AT_BRIDGE", "1"}}) {
    if (value) {
      os::set_env(name, *value);
    } else {
      os::unset_env(name);
    }
  }
}

// Runs `step` every 500 ms on a thread of its own, while the window thread
// runs the event loop, until `step` answers true or `finish` is called; after
// `limit` (by default kHangLimit) without success it calls `give_up` (which
// ends the loop) once.
class Driver {
 public:
  Driver(std::function<bool()> step, std::function<void()> give_up,
         std::chrono::seconds limit = zelqa::testing::kHangLimit)
      : thread_([this, step = std::move(step), give_up = std::move(give_up), limit](std::stop_token stop) {
          const auto deadline = std::chrono::steady_clock::now() + limit;
          while (!stop.stop_requested()) {
            if (step()) {
              done_ = true;
              return;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
              give_up();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
          }
        }) {}
  // Stops the thread; answers whether `step` succeeded.
  bool finish() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

// Fills the gate's password form and submits it, once: the page keeps a mark
// so that later runs of this script leave a submitted form alone. Does
// nothing while the gate has not rendered its form yet.
inline std::string fill_and_submit(const std::string& username, const std::string& password) {
  const nlohmann::json values = {{"username", username}, {"password", password}};
  return "(() => {"
         "  if (window.__e2eSubmitted) return;"
         "  const form = document.querySelector('form[data-testid=password-form]');"
         "  if (!form) return;"
         "  const values = " + values.dump() + ";"
         "  for (const name of ['username', 'password']) {"
         "    const input = form.querySelector('input[name=' + name + ']');"
         "    if (!input) return;"
         "    input.value = values[name];"
         "    input.dispatchEvent(new Event('input', {bubbles: true}));"
         "  }"
         "  const submit = form.querySelector('button[type=submit]');"
         "  if (!submit) return;"
         "  window.__e2eSubmitted = true;"
         "  setTimeout(() => submit.click(), 0);"
         "})();";
}

// A restart of the copy built from `context` starts the real program (the
// executable under test, with the environment of this process) as
// `new_copy`.
inline void restart_into_the_program(DesktopContext& context, std::optional<os::Child>& new_copy) {
  context.config.argv = {testing::zelqa_exe()};
  context.config.relaunch = [&new_copy](const std::vector<std::string>& argv) -> base::Result<void> {
    os::SpawnOptions options;
    options.argv = argv;
    TRY_ASSIGN(new_copy, os::spawn(options));
    return base::ok();
  };
}

// An old copy's watchers stay idle: its sign-in or sign-out command never
// returns (the program's process ends under it), so that copy is never torn
// down.
inline DesktopOptions quiet_options() {
  DesktopOptions options;
  options.activation_interval = std::chrono::hours(24);
  options.auth_lifecycle.interval = std::chrono::hours(24);
  return options;
}

// For window tests that are not about the agent: the chat view's start of
// the agent finds no runtime and fails at once, and no bridge starts ahead
// of need, so neither takes the machine's time from the test beside it.
inline DesktopOptions without_agent(DesktopOptions options) {
  auto launch = std::make_shared<agent::launch::DshLaunchOptions>();
  launch->runtime = app::RuntimeLocations("/nonexistent/zelqa-runtime", "/nonexistent/zelqa-runtime");
  options.dsh_launch = std::move(launch);
  options.bridge_ahead_of_need = false;
  return options;
}

}  // namespace zelqa::desktop
