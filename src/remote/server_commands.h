// Registers the server view's commands: `ssh_hosts_list`, `ssh_hosts_save`,
// `ssh_hosts_trust`, `ssh_hosts_select`, `ssh_hosts_remove` and
// `ssh_hosts_bind` (which the gate refuses for every account). Each answers
// the whole list after the change as a JSON array of `Host` records, or one
// error text. Only the "ui" view may change the list (the catalogue's
// "仅服务器管理界面可修改服务器"): the agent's page must not trust a host key or
// hand a server to the agent.
#pragma once

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "command/command_table.h"
#include "remote/server_registry.h"

namespace zelqa::remote {

struct ServerCommandServices {
  // The process's one registry.
  std::shared_ptr<ServerRegistry> registry;
  // The registered application state, else null.
  std::function<std::shared_ptr<app::AppState>()> app_state = app::registered_app_state;
};

void register_commands(command::CommandTable& table, ServerCommandServices services);

}  // namespace zelqa::remote
