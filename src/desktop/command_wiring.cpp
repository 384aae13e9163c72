#include "desktop/command_wiring.h"

#include <mutex>

#include "account/auth_flow.h"
#include "account/current_profile.h"
#include "account/hub_address.h"
#include "account/hub_commands.h"
#include "agent/bridge/model_commands.h"
#include "agent/files/files_server.h"
#include "agent/launch/dsh_commands.h"
#include "agent/launch/installed_version.h"
#include "agent/recovery/recovery_wake.h"
#include "agent/rpc/dsh_rpc.h"
#include "agent/view/dsh_view_commands.h"
#include "agent/view/session_commands.h"
#include "app/app_state.h"
#include "app/local_commands.h"
#include "app/workspace_commands.h"
#include "os/credential_store.h"
#include "platform/scheduling_nodes.h"
#include "remote/server_commands.h"
#include "remote/server_metrics.h"

namespace zelqa::desktop {

std::shared_ptr<command::CommandTable> build_command_table(const CommandWiring& wiring, const std::string& version) {
  auto table = std::make_shared<command::CommandTable>();
  account::register_commands(*table, wiring.account, wiring.session_host);
  account::register_auth_flow_commands(*table, wiring.account, wiring.session_host);

  app::LocalCommandServices local;
  local.window_shell = [cell = wiring.cell] { return cell->shell.load(); };
  local.installed_dsh_version = [] { return agent::launch::installed_dsh_version(); };
  local.app_version = version;
  app::register_local_commands(*table, std::move(local));

  app::WorkspaceCommandServices workspace;
  workspace.offer_to_files_server = [agent = wiring.agent](const app::AppState&, std::string_view folder) {
    agent::files::files_server_roots(agent->files_server(), folder);
  };
  app::register_workspace_commands(*table, std::move(workspace));

  agent::bridge::ModelCommandServices models;
  models.account = wiring.account;
  models.company_llm = wiring.agent->company_llm();
  models.bridge_events = [cell = wiring.cell] {
    return agent::bridge::company_llm_app_events(agent::recovery::wake_recovery, [cell] { return cell->shell.load(); });
  };
  models.installed_dsh_version = [] { return agent::launch::installed_dsh_version(); };
  models.app_version = version;
  agent::bridge::register_model_commands(*table, std::move(models));
  agent::launch::register_dsh_commands(*table, wiring.agent->dsh(), [cell = wiring.cell] { return cell->shell.load(); });
  agent::view::SessionCommandServices sessions;
  sessions.runtime = wiring.agent->dsh();
  sessions.dsh_home = []() -> std::optional<std::filesystem::path> {
    if (const auto state = app::registered_app_state()) return state->paths.dsh_home;
    return std::nullopt;
  };
  sessions.window_shell = [cell = wiring.cell] { return cell->shell.load(); };
  sessions.language = [] {
    const auto state = app::registered_app_state();
    if (!state) return std::string();
    std::lock_guard lock(state->settings_mutex);
    return state->settings.language;
  };
  agent::view::register_session_commands(*table, std::move(sessions));

  agent::rpc::DshRpcServices rpc;
  rpc.runtime = wiring.agent->dsh();
  rpc.company_llm = wiring.agent->company_llm();
  rpc.account = wiring.account;
  rpc.current_profile_dir = account::current_profile_dir;
  agent::rpc::register_dsh_rpc_command(*table, std::move(rpc));
  agent::view::register_dsh_view_commands(*table, [cell = wiring.cell] { return cell->shell.load(); }, wiring.agent);

  remote::ServerCommandServices servers;
  servers.registry =
      std::make_shared<remote::ServerRegistry>(os::credential_store(), platform::platform_api_scheduling_nodes);
  servers.store = &os::credential_store();
  servers.pool = wiring.ssh_pool ? wiring.ssh_pool : std::make_shared<remote::SshRuntimePool>();
  servers.log = wiring.server_log ? wiring.server_log : std::make_shared<remote::ServerCommandLog>();
  remote::register_metrics_commands(*table, servers);
  remote::register_commands(*table, std::move(servers));

  return table;
}

}  // namespace zelqa::desktop
