// The command table of the desktop: every subsystem's commands registered in
// one place, with what each needs from the modules above it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "account/account_context.h"
#include "account/session_host.h"
#include "agent/launch/agent_host.h"
#include "agent/recovery/wake_channel.h"
#include "agent/rpc/project_titles.h"
#include "app/account_session.h"
#include "command/command_table.h"
#include "desktop/shell_cell.h"
#include "remote/compute/operation_guard.h"
#include "remote/connection/servers.h"

namespace zelqa::desktop {

// What the commands of the desktop share: the account context, the one
// sign-in host, the agent's state and the recovery watcher's wake-up channel.
struct CommandWiring {
  std::shared_ptr<ShellCell> cell;
  std::shared_ptr<account::AccountContext> account;
  std::shared_ptr<account::SessionHost> session_host;
  std::shared_ptr<agent::launch::AgentHost> agent;
  std::shared_ptr<agent::recovery::WakeChannel> recovery_wake;
};

// A wake-up of the recovery watcher through `channel` that never waits.
std::function<void()> wake_recovery_through(std::shared_ptr<agent::recovery::WakeChannel> channel);

// The commands that need no account session, registered before the shell
// exists.
std::shared_ptr<command::CommandTable> build_command_table(const CommandWiring& wiring);

// What the commands of one account work on: its session, its project titles
// file, its servers and the program's running transfers.
struct AccountWiring {
  std::shared_ptr<app::AccountSession> session;
  std::shared_ptr<const agent::rpc::ProjectTitlesFile> titles;
  std::shared_ptr<remote::connection::Servers> servers;
  std::shared_ptr<remote::compute::RunningOperations> running;
};

// The commands that work on the account, added by the set-up hook once its
// folders are known and before any view can call.
void register_account_session_commands(command::CommandTable& table, const CommandWiring& wiring,
                                       const AccountWiring& account, const std::string& version);

}  // namespace zelqa::desktop
