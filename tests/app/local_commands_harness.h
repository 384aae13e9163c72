// A command table with the local commands registered over a temporary account
// folder, a recording opener and a fixed clock, called the way the gate calls
// it (runners that run every task in place).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account_session.h"
#include "app/command_gate.h"
#include "command/command_table.h"
#include "app/local_commands.h"
#include "base/clock.h"
#include "command/command_test_support.h"
#include "os/opener.h"
#include "testing/temp_dir.h"

namespace zelqa::app::testing {

// Records what it was asked to open; fails with `failure` when set.
class RecordingOpener final : public os::Opener {
 public:
  struct Opened {
    std::string kind;  // "path" or "url"
    std::string item;
    friend bool operator==(const Opened&, const Opened&) = default;
  };

  base::Result<void> open_path(std::string_view path) override { return record("path", path); }
  base::Result<void> open_url(std::string_view url) override { return record("url", url); }

  std::vector<Opened> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  std::optional<std::string> failure;

 private:
  base::Result<void> record(std::string kind, std::string_view item) {
    std::lock_guard lock(mutex_);
    opened_.push_back({std::move(kind), std::string(item)});
    if (failure) return base::fail(*failure);
    return base::ok();
  }

  mutable std::mutex mutex_;
  std::vector<Opened> opened_;
};

class LocalCommandsHarness {
 public:
  // `customise` may change the services before they are registered.
  explicit LocalCommandsHarness(std::function<void(LocalCommandServices&)> customise = {}) {
    state_->paths = derive_app_paths(temp_ / "account");
    create_app_folders(state_->paths);
    LocalCommandServices services;
    services.window_shell = [this] { return shell_.load(); };
    services.session = state_;
    services.opener = opener_;
    services.installed_dsh_version = [this] { return dsh_version_; };
    services.app_version = "1.4.2-beta.1";
    services.clock = &clock_;
    if (customise) customise(services);
    register_local_commands(*table_, std::move(services));
  }

  // Calls `name` as the gate does and returns every answer given so far.
  command::CommandAnswer call(std::string name, nlohmann::json args = nlohmann::json::object(), std::string view = "ui") {
    command::testing::Answers answers;
    table_->dispatch(command::CommandCall{std::move(view), std::move(name), std::move(args), answers.responder()},
                     command::testing::inline_runner());
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    return answers.only();
  }

  void set_shell(shell::WindowShell* shell) { shell_ = shell; }
  void set_dsh_version(std::string version) { dsh_version_ = std::move(version); }

  const AppPaths& paths() const { return state_->paths; }
  AccountSession& state() { return *state_; }
  const command::CommandTable& table() const { return *table_; }
  RecordingOpener& opener() { return *opener_; }
  base::ManualClock& clock() { return clock_; }
  const ::zelqa::testing::TempDir& temp() const { return temp_; }

 private:
  ::zelqa::testing::TempDir temp_;
  std::shared_ptr<AccountSession> state_ = std::make_shared<AccountSession>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  base::ManualClock clock_;
  std::string dsh_version_ = "2.7.0";
  std::atomic<shell::WindowShell*> shell_{nullptr};
  std::shared_ptr<command::CommandTable> table_ = std::make_shared<command::CommandTable>();
};

}  // namespace zelqa::app::testing
