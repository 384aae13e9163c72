// The desktop application once the data home is ours: the window shell with
// its plug-ins and hooks, the set-up hook that starts the watchers, resolves
// the account folders, builds the account session and the account's servers,
// registers the commands that need them and opens the main window, and the
// listeners that stop everything again at the end.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/bridge/company_llm.h"
#include "agent/launch/dsh_launch.h"
#include "app/command_gate.h"
#include "base/result.h"
#include "command/command_table.h"
#include "desktop/auth_lifecycle.h"
#include "desktop/command_wiring.h"
#include "desktop/service_stops.h"
#include "desktop/session_cell.h"
#include "desktop/shell_cell.h"
#include "desktop/shutdown.h"
#include "shell/backend.h"
#include "shell/blocking_pool.h"
#include "shell/window_shell.h"

namespace zelqa::desktop {

// The program's version in its dotted form, as ".app-version" records it.
const std::string& app_version();

// What the window shell is built from: its configuration and the command
// table (the commands the front door knows, each with its access class), and
// the state the desktop hands to the modules: the account context, the agent's
// state, the stops of the services, the one sign-in host and the recovery
// watcher's wake-up channel.
struct DesktopContext {
  shell::ShellConfig config;
  // The commands registered before the shell exists; the set-up hook adds
  // those that need the account session, before any view can call.
  std::shared_ptr<command::CommandTable> table;
  std::shared_ptr<ShellCell> shell_cell;
  std::shared_ptr<SessionCell> session_cell;
  std::shared_ptr<account::AccountContext> account;
  std::shared_ptr<agent::launch::AgentHost> agent;
  std::shared_ptr<ServiceStops> stops;
  std::shared_ptr<account::SessionHost> session_host;
  std::shared_ptr<agent::recovery::WakeChannel> recovery_wake;
};

// Builds the context; run on a thread with a large stack. `bridge` names the
// company-model bridge's Node, script and executable.
base::Result<DesktopContext> build_context(
    agent::bridge::CompanyLlmSettings bridge = agent::bridge::CompanyLlmSettings::of_this_program());

struct DesktopOptions {
  std::string version = app_version();
  std::chrono::milliseconds activation_interval{300};
  AuthLifecycleSettings auth_lifecycle;
  // The stops at window destruction and exit; the context's when absent.
  std::shared_ptr<ServiceStops> shutdown_stops;
  // Where the agent's launch finds Node, the agent shell and this executable;
  // this executable's own when absent.
  std::shared_ptr<const agent::launch::DshLaunchOptions> dsh_launch;
  // Whether a signed-in start starts the company-model bridge before anyone
  // asks for it, so that the agent's first start finds it running. Off for a
  // desktop in a test program that runs no agent: a bridge left to this
  // executable would run the test program itself for the session.
  bool bridge_ahead_of_need = true;
};

class Desktop {
 public:
  // Creates the shell on `backend` (whose thread becomes the window thread)
  // and installs the plug-ins and the hooks.
  static base::Result<std::unique_ptr<Desktop>> create(std::unique_ptr<shell::Backend> backend,
                                                       DesktopContext context, DesktopOptions options = {});
  // The watchers are stopped and joined here, which only tests reach: the
  // desktop process ends without unwinding.
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Runs the event loop with the set-up hook; answers the exit code.
  int run();

  shell::WindowShell& shell() { return *shell_; }

 private:
  Desktop(DesktopOptions options, DesktopContext& context);
  void install_plugins_and_hooks();
  base::Result<void> app_setup();
  void start_recovery_wake_thread(std::shared_ptr<const app::AccountSession> session,
                                  std::shared_ptr<remote::connection::Servers> servers);
  void bring_main_forward();

  DesktopOptions options_;
  std::shared_ptr<command::CommandTable> table_;
  std::shared_ptr<ShellCell> shell_cell_;
  std::shared_ptr<SessionCell> session_cell_;
  std::shared_ptr<account::AccountContext> account_;
  std::shared_ptr<agent::launch::AgentHost> agent_;
  std::shared_ptr<account::SessionHost> session_host_;
  std::shared_ptr<agent::recovery::WakeChannel> recovery_wake_channel_;
  std::shared_ptr<shell::BlockingPool> pool_;
  // The stops of destroyed windows, running on the pool; window thread only.
  // Declared before the shell, whose windows may still report on the way out.
  std::vector<std::future<void>> window_stops_;
  // The data home, where the window's place and the last look are kept;
  // set by the set-up, window thread only.
  std::optional<std::filesystem::path> data_home_;
  std::unique_ptr<shell::WindowShell> shell_;
  std::shared_ptr<ServiceStops> stops_;
  // Declared last: stopped and joined before the shell goes.
  std::jthread activation_watcher_;
  std::jthread auth_lifecycle_worker_;
  // Ends at its next wait once the wake channel closes; joined, so that it
  // never runs on into the process's exit and its statics.
  std::thread recovery_wake_;
};

}  // namespace zelqa::desktop
