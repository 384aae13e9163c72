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

#include <functional>
#include <memory>

#include "app/app_state.h"
#include "app/runtime_locations.h"
#include "command/command_table.h"
#include "os/credential_store.h"
#include "remote/server_command_log.h"
#include "remote/server_registry.h"
#include "remote/ssh_runtime_pool.h"

namespace zelqa::remote {

struct ServerCommandServices {
  // The process's one registry.
  std::shared_ptr<ServerRegistry> registry;
  // The registered application state, else null.
  std::function<std::shared_ptr<app::AppState>()> app_state = app::registered_app_state;
  // What the requests to servers use: the store of the servers' secrets (the
  // registry's), the process's runtime pool and server command log.
  os::CredentialStore* store = nullptr;
  std::shared_ptr<SshRuntimePool> pool;
  std::shared_ptr<ServerCommandLog> log;
  // The Node that runs the SSH client script, and the script.
  std::function<std::filesystem::path()> node_path = [] { return app::node_exe_path(); };
  std::function<std::filesystem::path()> client_script = [] {
    return app::runtime_component_dir("ssh") / "client.cjs";
  };
};

void register_commands(command::CommandTable& table, ServerCommandServices services);

}  // namespace zelqa::remote
