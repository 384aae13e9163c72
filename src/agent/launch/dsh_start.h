// The front end's start and restart of the agent shell: `dsh_start` gathers
// what depends on the account, the settings and the company-model bridge,
// runs the launch (dsh_launch.h) and, once the agent runs, the steps that
// follow a start; `dsh_restart` stops the agent first. The credential
// command's restart hook is the same restart.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "agent/bridge/company_llm.h"
#include "agent/launch/agent_host.h"
#include "agent/launch/dsh_launch.h"
#include "app/account_session.h"
#include "base/result.h"
#include "command/command_table.h"
#include "records/dsh_status.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

// The steps after "running", each run on every start that answers a running
// agent, in this order. An empty step does nothing. They belong to the
// recovery, the RPC and the view, which sit above the launch, so the desktop
// fills them in.
struct DshAfterRunning {
  // A non-blocking signal to the recovery watcher.
  std::function<void()> wake_recovery;
  // The default project in the agent, for the workspace folder.
  std::function<void(const std::string& url, const std::string& workspace)> default_project;
  // The agent's projects' folders offered to the files server, those inside
  // `chosen_folders` only (this start's workspace folder and the account's
  // own workspace folder); only while it runs.
  std::function<void(const std::string& url, const std::shared_ptr<files::FilesServer>& files_server,
                     const std::vector<std::string>& chosen_folders)>
      register_folders;
  // The agent's interface in the "dsh" view.
  std::function<void(const std::string& url)> show_view;
};

// Everything a start needs. The shell must outlive every start.
struct DshStartServices {
  std::shared_ptr<app::AccountSession> session;
  std::shared_ptr<AgentHost> agent;
  std::shared_ptr<account::AccountContext> account;
  shell::WindowShell* shell = nullptr;
  bridge::CompanyLlmEvents bridge_events;
  std::shared_ptr<const DshLaunchOptions> launch;
  DshAfterRunning after_running;
};

// The seven extra environment entries of a launch, in order, from the bridge
// URL, the hub address (empty unless it passes the service-address check),
// the files server (empty when none runs), the three image settings and the
// account's "refdata" folder.
std::vector<std::pair<std::string, std::string>> dsh_extra_environment(
    const std::string& bridge_url, const std::string& hub_address,
    const std::shared_ptr<files::FilesServer>& files_server, const records::Settings& settings,
    const app::AppPaths& paths);

// The start: the workspace folder's check, the bridge, the agent's
// "settings.yaml", the launch, then the steps after "running". Answers the
// launch's status, also "error" or "stopped"; fails only when the folder, the
// bridge or the settings file stop it before the launch. Blocks: call it on
// the blocking pool.
base::Result<records::DshStatus> start_dsh(const DshStartServices& services);

// Stops the agent (waiting for a launch under way), then starts it.
base::Result<records::DshStatus> restart_dsh(const DshStartServices& services);

// Registers `dsh_start` and `dsh_restart`.
void register_dsh_start_commands(command::CommandTable& table,
                                 std::shared_ptr<const DshStartServices> services);

}  // namespace zelqa::agent::launch
