// Registers the server view's commands: `ssh_hosts_list`, `ssh_hosts_save`,
// `ssh_hosts_trust`, `ssh_hosts_select`, `ssh_hosts_remove` and
// `ssh_hosts_bind` (which the gate refuses for every account). Each answers
// the whole list after the change as a JSON array of `Host` records, or one
// error text. Only the "ui" view may change the list (the catalogue's
// "仅服务器管理界面可修改服务器"): the agent's page must not trust a host key or
// hand a server to the agent.
//
// It also registers the commands that reach a server from the server view,
// from any calling view: `ssh_hosts_test` (a probe or a sign-in test through
// the audited request) and `ssh_hosts_files` (one page of a folder listing).
#pragma once

#include <memory>

#include "app/account_session.h"
#include "command/command_table.h"
#include "remote/connection/servers.h"

namespace zelqa::remote::connection {

struct ServerCommandServices {
  // The account's servers.
  std::shared_ptr<Servers> servers;
  // The account's session: its settings name the compute platform that
  // `ssh_hosts_bind` asks.
  std::shared_ptr<const app::AccountSession> session;
};

void register_commands(command::CommandTable& table, ServerCommandServices services);

}  // namespace zelqa::remote::connection
