// The command table of the desktop: every subsystem's commands registered in
// one place, with what each needs from the modules above it.
#pragma once

#include <memory>
#include <string>

#include "account/account_context.h"
#include "account/session_host.h"
#include "agent/launch/agent_host.h"
#include "command/command_table.h"
#include "desktop/shell_cell.h"
#include "remote/server_command_log.h"
#include "remote/ssh_runtime_pool.h"

namespace zelqa::desktop {

// What the commands of the desktop share: the account context, the one
// sign-in host and the agent's state.
struct CommandWiring {
  std::shared_ptr<ShellCell> cell;
  std::shared_ptr<account::AccountContext> account;
  std::shared_ptr<account::SessionHost> session_host;
  std::shared_ptr<agent::launch::AgentHost> agent;
  // The process's SSH runtimes and server command log, shared with the
  // recovery of interrupted work; new ones when absent.
  std::shared_ptr<remote::SshRuntimePool> ssh_pool;
  std::shared_ptr<remote::ServerCommandLog> server_log;
};

// Every command this build has, registered.
std::shared_ptr<command::CommandTable> build_command_table(const CommandWiring& wiring, const std::string& version);

}  // namespace zelqa::desktop
