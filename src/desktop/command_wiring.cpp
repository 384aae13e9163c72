#include "desktop/command_wiring.h"

#include <chrono>
#include <future>
#include <thread>

#include "account/auth_flow.h"
#include "account/hub_address.h"
#include "account/hub_commands.h"
#include "account/login_restart.h"
#include "agent/files_server.h"
#include "agent/installed_version.h"
#include "agent/runtime.h"
#include "app/app_state.h"
#include "app/instance_lock.h"
#include "app/local_commands.h"
#include "app/workspace_commands.h"
#include "os/opener.h"
#include "platform/remote_link.h"
#include "research/education_service.h"

namespace zelqa::desktop {
namespace {

account::RestartHooks restart_hooks(const std::shared_ptr<ShellCell>& cell) {
  account::RestartHooks hooks;
  hooks.release_instance_lock = [] { app::release_instance_lock(); };
  hooks.restart = [cell] {
    if (auto* shell = cell->shell.load()) shell->restart();
  };
  // The command that restarts never answers: the process ends under it.
  hooks.await_exit = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  };
  return hooks;
}

// A blocking OK/Cancel question through the window shell; false when there
// is no window to ask in.
bool confirm_with_dialog(const std::shared_ptr<ShellCell>& cell, std::string_view title,
                         std::string_view text) {
  auto* shell = cell->shell.load();
  if (shell == nullptr) return false;
  std::promise<bool> answer;
  auto chosen = answer.get_future();
  shell->show_message_dialog({shell::MessageKind::Warning, shell::MessageButtons::OkCancel,
                              std::string(title), std::string(text)},
                             [answer = std::move(answer)](bool ok) mutable { answer.set_value(ok); });
  return chosen.get();
}

std::optional<std::filesystem::path> running_account_root() {
  if (const auto state = app::registered_app_state()) return state->paths.root;
  return std::nullopt;
}

}  // namespace

account::PauseServices pause_services(std::shared_ptr<ShellCell> cell) {
  account::PauseServices pause;
  // The agent shell, its recovery plug-in and the cloud questions are not
  // built yet: those members stay empty, which counts as "not running".
  pause.remote_connector_stop = [] { platform::remote_connector_stop(); };
  pause.stop_company_llm = [] { agent::stop_company_llm(); };
  pause.stop_education = [] { research::stop_education(); };
  pause.dsh_shutdown = [cell] {
    auto* shell = cell->shell.load();
    const auto state = app::registered_app_state();
    if (shell != nullptr && state) agent::dsh_shutdown(state->dsh, *shell);
  };
  return pause;
}

std::shared_ptr<command::CommandTable> build_command_table(std::shared_ptr<ShellCell> cell,
                                                             const std::string& version) {
  auto table = std::make_shared<command::CommandTable>();
  const auto pause = pause_services(cell);
  const auto restart = restart_hooks(cell);

  auto hub = std::make_shared<account::HubCommandServices>();
  hub->account_root = running_account_root;
  hub->pause = pause;
  hub->confirm = [cell](std::string_view title, std::string_view text) {
    return confirm_with_dialog(cell, title, text);
  };
  hub->restart = restart;
  account::register_commands(*table, hub);

  account::AuthFlowServices flow;
  flow.account_root = []() -> base::Result<std::filesystem::path> {
    if (auto root = running_account_root()) return *root;
    return base::fail("UNAUTHORIZED: 请登录");
  };
  flow.ensure_pause_settled = [pause] { return account::ensure_pause_settled(pause); };
  flow.stop_services_for_sign_in = [pause] {
    if (pause.remote_connector_stop) pause.remote_connector_stop();
    pause.stop_company_llm();
    pause.stop_education();
    pause.dsh_shutdown();
  };
  flow.prepare_login_restart = [] { return account::prepare_login_restart(); };
  flow.hub_logout_request = [] { return account::hub_logout_request(); };
  flow.restart = [restart] { account::perform_login_restart(restart); };
  flow.open_url = [opener = os::desktop_opener()](std::string_view url) { return opener->open_url(url); };
  account::register_auth_flow_commands(*table, std::move(flow));

  app::LocalCommandServices local;
  local.window_shell = [cell] { return cell->shell.load(); };
  local.installed_dsh_version = [] { return agent::installed_dsh_version(); };
  local.app_version = version;
  app::register_local_commands(*table, std::move(local));

  app::WorkspaceCommandServices workspace;
  workspace.offer_to_files_server = [](const app::AppState& state, std::string_view folder) {
    agent::files_server_roots(state.files_server, folder);
  };
  app::register_workspace_commands(*table, std::move(workspace));

  return table;
}

}  // namespace zelqa::desktop
