// What the start tests share: the DshFixture's headless shell and runtime,
// "lin" signed in (the test hub and a session in a real Secret Service), the
// account's folders, the real company-model bridge, and `dsh_start`'s
// services wired to the installed stand-in agent shell with the real
// executable as its account guard's check. The installation check, the job
// assignment and the steps after "running" can be replaced per test.
#pragma once

#include <dirent.h>

#include <atomic>
#include <mutex>

#include "account/access_check.h"
#include "agent/launch/agent_host.h"
#include "agent/launch/dsh_start.h"
#include "base/json_strict.h"
#include "dsh_fixture.h"
#include "os/environment.h"
#include "peers/signed_in_account.h"
#include "testing/files.h"
#include "testing/scoped_env.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::agent::testing {

// What the steps after "running" were called with.
struct AfterRunningLog {
  std::mutex mutex;
  int wakes = 0;
  std::vector<std::pair<std::string, std::string>> default_projects;  // (url, workspace)
  std::vector<std::string> registered;                                // url
  std::vector<std::string> shown;                                     // url
};

class DshStartFixture : public DshFixture {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    DshFixture::SetUp();
    if (HasFatalFailure()) return;

    paths_ = app::derive_app_paths(account_->profile());
    app::create_app_folders(paths_);
    state_ = std::make_shared<app::AccountSession>();
    state_->paths = paths_;
    state_->update_settings([&](auto& settings) {
      settings.theme = "dark";
      settings.language = "en";
    });

    const app::RuntimeLocations locations = runtime_locations();
    bridge::CompanyLlmSettings bridge;
    bridge.node = locations.node_exe_path();
    bridge.script = locations.component_dir("scripts") / "company-llm.mjs";
    bridge.executable = zelqa::testing::zelqa_exe();
    bridge.app_version = "0.1.0";
    agent_ = std::make_shared<launch::AgentHost>(bridge, runtime_);

    options_ = std::make_shared<launch::DshLaunchOptions>();
    options_->runtime = locations;
    options_->executable = [] {
      return base::Result<std::filesystem::path>(zelqa::testing::zelqa_exe());
    };
    options_->install_gate = [this](const launch::InstallProgress& progress) -> base::Result<void> {
      return gate_ ? gate_(progress) : base::ok();
    };
    options_->assign_job = [this](const os::Child& child) {
      return assign_job_ ? assign_job_(child) : os::assign_kill_on_close_job(child);
    };
    // Longer than the program's own minute: only a hang reaches it, however
    // busy the machine.
    options_->readiness_limit = zelqa::testing::kHangLimit;

    services_ = std::make_shared<launch::DshStartServices>(launch::DshStartServices{
        .session = state_,
        .agent = agent_,
        .account = account_context_,
        .shell = &shell(),
        .launch = options_,
        .after_running = {
            .wake_recovery =
                [this] {
                  std::lock_guard lock(after_.mutex);
                  ++after_.wakes;
                },
            .default_project =
                [this](const std::string& url, const std::string& workspace) {
                  std::lock_guard lock(after_.mutex);
                  after_.default_projects.emplace_back(url, workspace);
                },
            .register_folders =
                [this](const std::string& url, const std::shared_ptr<files::FilesServer>&,
                       const std::vector<std::string>&) {
                  std::lock_guard lock(after_.mutex);
                  after_.registered.push_back(url);
                },
            .show_view =
                [this](const std::string& url) {
                  std::lock_guard lock(after_.mutex);
                  after_.shown.push_back(url);
                },
        },
    });
  }

  void TearDown() override {
    DshFixture::TearDown();
    if (agent_) bridge::stop_company_llm(*agent_->company_llm());
    agent_.reset();
    account_.reset();
  }

  // The program's runtime folder beside the built executable, the source
  // tree for what is not there.
  static app::RuntimeLocations runtime_locations() {
    return app::RuntimeLocations(std::filesystem::path(zelqa::testing::zelqa_exe()).parent_path(),
                                 zelqa::testing::source_path(""));
  }

  // Where a stand-in started with `dump=` writes what it received.
  std::filesystem::path dump_file(const std::string& name) const {
    return temp_ / (name + ".json");
  }
  nlohmann::json read_dump(const std::filesystem::path& file) const {
    auto parsed = base::parse_json_strict(zelqa::testing::read_text(file));
    EXPECT_TRUE(parsed.has_value()) << file;
    return parsed ? *parsed : nlohmann::json();
  }

  // The live processes that run as this test's agent or below it: those
  // whose environment names this test's agent home.
  std::vector<pid_t> agent_processes() const {
    const std::string marker = "DSH_HOME=" + paths_.dsh_home.string();
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      const std::string environ = zelqa::testing::read_text(entry.path() / "environ");
      std::size_t at = 0;
      bool match = false;
      for (std::size_t end; (end = environ.find('\0', at)) != std::string::npos; at = end + 1) {
        if (environ.compare(at, end - at, marker) == 0) match = true;
      }
      if (match && process_runs(pid)) found.push_back(pid);
    }
    return found;
  }

  std::vector<std::string> log_file_lines() const {
    std::vector<std::string> lines;
    std::istringstream text(zelqa::testing::read_text(paths_.logs / "dsh.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  int spawn_lines() const {
    int count = 0;
    for (const std::string& line : log_file_lines()) count += line.starts_with("[spawn] ") ? 1 : 0;
    return count;
  }

  bool slot_is_empty() {
    return runtime_->with_process_slot(
        [](const std::optional<os::Child>& slot) { return !slot.has_value(); });
  }

  std::unique_ptr<peers::SignedInAccount> account_;
  std::shared_ptr<account::AccountContext> account_context_ =
      std::make_shared<account::AccountContext>();
  std::shared_ptr<app::AccountSession> state_;
  std::shared_ptr<launch::AgentHost> agent_;
  std::shared_ptr<launch::DshLaunchOptions> options_;
  std::shared_ptr<launch::DshStartServices> services_;
  std::function<base::Result<void>(const launch::InstallProgress&)> gate_;
  std::function<base::Result<os::KillOnCloseJob>(const os::Child&)> assign_job_;
  AfterRunningLog after_;
};

}  // namespace zelqa::agent::testing
