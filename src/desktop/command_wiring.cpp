/*
 * Connects the command modules to the desktop's shared state in two stages. `build_command_table`
 * registers the commands that need no account session; `register_account_session_commands` later
 * adds those that work with the session's paths and settings. The modules mostly receive
 * callbacks, which capture shared pointers by value and look up the window shell, the access check
 * or the settings when they are called. Some services are built once and reused further down, so
 * the order of the blocks matters.
 */
#include "desktop/command_wiring.h"

#include <mutex>

#include "account/access_check.h"
#include "account/access_log.h"
#include "account/auth_flow.h"
#include "account/current_profile.h"
#include "account/hub_address.h"
#include "account/hub_commands.h"
#include "agent/bridge/model_commands.h"
#include "agent/files/files_server.h"
#include "agent/launch/runtime.h"
#include "agent/launch/dsh_commands.h"
#include "agent/launch/dsh_settings_yaml.h"
#include "agent/launch/installed_version.h"
#include "agent/rpc/dsh_rpc.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/view/dsh_view_commands.h"
#include "agent/view/session_commands.h"
#include "app/local_commands.h"
#include "app/project_account.h"
#include "app/runtime_locations.h"
#include "app/workspace_commands.h"
#include "figures/drawing_command.h"
#include "figures/stat_render.h"
#include "figures/stat_tasks.h"
#include "figures/figure_actions.h"
#include "figures/molecular_interactions.h"
#include "knowledge/cloud_qa_command.h"
#include "knowledge/memory_commands.h"
#include "knowledge/knowledge_commands.h"
#include "os/credential_store.h"
#include "remote/compute/server_metrics.h"
#include "remote/connection/server_commands.h"
#include "remote/transfers/personal_compute_command.h"
#include "research/analysis_archive.h"
#include "research/archive_export.h"
#include "research/research_command.h"
#include "research/beginner_guide.h"
#include "research/education_service.h"
#include "research/proposal_command.h"
#include "research/research_dialogs.h"

namespace zelqa::desktop {

// The result of `try_send` is dropped, so a caller never learns whether the wake-up was taken. The
// closure holds its own share of the channel and may outlive the code that made it.
std::function<void()> wake_recovery_through(std::shared_ptr<agent::recovery::WakeChannel> channel) {
  return [channel = std::move(channel)] { static_cast<void>(channel->try_send()); };
}

std::shared_ptr<command::CommandTable> build_command_table(const CommandWiring& wiring) {
  auto table = std::make_shared<command::CommandTable>();
  account::register_commands(*table, wiring.account, wiring.session_host);
  account::register_auth_flow_commands(*table, wiring.account, wiring.session_host);
  // The shell is loaded at each call because none exists when the table is built: the desktop
  // stores it later and puts null back on its way out.
  agent::launch::register_dsh_commands(*table, wiring.agent->dsh(),
                                       [cell = wiring.cell] { return cell->shell.load(); });
  return table;
}

// Needs a session whose paths are already final: some blocks copy `paths.root` or `paths.logs`
// once, others keep the session and read it per call. `account.servers` must be set, since the
// proposal block dereferences it during registration.
void register_account_session_commands(command::CommandTable& table, const CommandWiring& wiring,
                                       const AccountWiring& account, const std::string& version) {
  const auto& session = account.session;
  const auto& servers = account.servers;
  // Copied into the blocks that need a window, a dialog or an event. It can return null once the
  // desktop has cleared the cell, so its users have to check, as `emit_event` below does.
  const auto window_shell = [cell = wiring.cell] { return cell->shell.load(); };

  app::LocalCommandServices local;
  local.window_shell = window_shell;
  local.session = session;
  local.installed_dsh_version = [] { return agent::launch::installed_dsh_version(); };
  local.app_version = version;
  app::register_local_commands(table, std::move(local));

  app::WorkspaceCommandServices workspace;
  workspace.session = session;
  // The server is asked of the agent at the moment a folder is offered, so the closure holds only
  // the agent and no server of its own.
  workspace.offer_to_files_server = [agent = wiring.agent](std::string_view folder) {
    agent::files::files_server_roots(agent->files_server(), folder);
  };
  app::register_workspace_commands(table, std::move(workspace));

  agent::bridge::ModelCommandServices models;
  models.account = wiring.account;
  models.company_llm = wiring.agent->company_llm();
  models.session = session;
  // A factory, not a finished set of events: each call builds new ones around a new wake-up
  // closure and the same shell lookup.
  models.bridge_events = [window_shell, wake = wiring.recovery_wake] {
    return agent::bridge::company_llm_app_events(wake_recovery_through(wake), window_shell);
  };
  models.installed_dsh_version = [] { return agent::launch::installed_dsh_version(); };
  models.app_version = version;
  agent::bridge::register_model_commands(table, std::move(models));

  agent::view::SessionCommandServices sessions;
  sessions.agent = wiring.agent;
  sessions.dsh_home = [session]() -> std::optional<std::filesystem::path> {
    return session->paths.dsh_home;
  };
  sessions.window_shell = window_shell;
  // The settings can change while the program runs, so the language is read through the session at
  // each call and not copied here.
  sessions.language = [session] {
    return session->read_settings([](const auto& settings) { return settings.language; });
  };
  agent::view::register_session_commands(table, std::move(sessions));

  // Copied twice, into the RPC services next and into the research generator further down, so that
  // both check access and log it in the same way. It must not be moved from before the second
  // copy.
  research::ResearchAccount research_account;
  research_account.access_check = [account = wiring.account, session] {
    return account::ensure_hub_access(*account, session->paths.root, "");
  };
  research_account.log_access = [account = wiring.account, session](const records::User& user,
                                                                    std::string_view action) {
    account::log_account_access(*account, session->paths.root, user, action);
  };
  research_account.now_ms = [] { return base::SystemClock::instance().unix_ms(); };

  agent::rpc::DshRpcServices rpc;
  rpc.research_account = research_account;
  rpc.same_project_account = [account = wiring.account, session](const records::User& user) {
    return app::ensure_same_project_account(*account, session->paths, user);
  };
  rpc.runtime = wiring.agent->dsh();
  rpc.company_llm = wiring.agent->company_llm();
  rpc.session = session;
  rpc.titles = account.titles;
  // Passed as a function and not called here, so the profile folder is looked up when the RPC
  // services ask, unlike the paths that come from the session.
  rpc.current_profile_dir = account::current_profile_dir;
  agent::rpc::register_dsh_rpc_command(table, std::move(rpc));
  agent::view::register_dsh_view_commands(table, window_shell, wiring.agent, session->paths.logs);

  figures::DrawingServices drawing;
  // Reduces the access check to the user's id: a refusal leaves through `TRY_ASSIGN` with its own
  // error, before there is any id to move out.
  drawing.model.signed_in_user = [account = wiring.account,
                                  session]() -> base::Result<std::string> {
    TRY_ASSIGN(records::User user, account::ensure_hub_access(*account, session->paths.root, ""));
    return std::move(user.id);
  };
  // Works on the agent's one bridge slot, which the model commands and the RPC also hold, so
  // drawing, figures, research and education all ask for the same bridge. A call can fail, and the
  // wrappers below pass that error on.
  drawing.model.bridge = [account = wiring.account, session, slot = wiring.agent->company_llm(),
                          window_shell, wake = wiring.recovery_wake] {
    return agent::bridge::ensure_company_llm(
        *slot, *account, session->paths,
        agent::bridge::company_llm_app_events(wake_recovery_through(wake), window_shell));
  };
  drawing.dialogs = std::make_shared<figures::ShellDrawingDialogs>(window_shell);
  // The action only sets the last flag: "stat_raster" gives true, any other name gives false, and
  // the body goes through unchanged.
  drawing.stat_rendering = [](std::string_view action, const nlohmann::json& body) {
    return figures::stat_render(body, app::stat_r_dir(), action == "stat_raster");
  };
  // Has to follow the line that sets `drawing.dialogs`, because the tasks take that same object.
  drawing.stat_tasks =
      figures::stat_task_actions(figures::stat_task_services(drawing.dialogs, version));

  // Filled in step by step while it is still mutable, then handed to the closure below as a
  // pointer to const, so the actions share one finished set.
  auto figure = std::make_shared<figures::FigureActionServices>();
  figure->paths = session->paths;
  figure->signed_in_user = [account = wiring.account, session]() {
    return account::ensure_hub_access(*account, session->paths.root, "");
  };
  figure->bridge = drawing.model.bridge;
  // Copied out now because `drawing` is moved into its registration below, while the research and
  // education commands still need the bridge.
  const auto model_bridge = drawing.model.bridge;
  figure->dialogs = drawing.dialogs;
  // One for the whole process: the account session's commands are wired once.
  figure->requests = std::make_shared<figures::FigureRequestRegistry>();
  // The aliasing constructor with an empty owner gives a shared_ptr that never deletes: the clock
  // is a process-wide instance that nobody here owns.
  figure->clock =
      std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>(), &base::SystemClock::instance());
  // Reads `paths` and `signed_in_user` back from `figure`, so both must be set above. The user
  // check goes in twice, once for the tasks and once for the PDF helper.
  figure->tasks = figures::figure_tasks_of_this_program(
      figure->paths, figure->signed_in_user,
      figures::PdfHelperServices::of_this_program(figure->signed_in_user));
  drawing.figure_actions = [figure = std::shared_ptr<const figures::FigureActionServices>(std::move(
                                figure))](std::string_view action, const nlohmann::json& body) {
    return figures::figure_dispatch(*figure, action, body);
  };
  // The action's name is ignored: whatever arrives here runs `molecular_interactions`, with the uv
  // path looked up at each call.
  drawing.interactions = [session, servers](std::string_view, const nlohmann::json& body) {
    return figures::molecular_interactions(
        {.logs = session->paths.logs, .servers = servers, .uv = app::uv_exe_path()}, body);
  };
  figures::register_drawing_command(table, std::move(drawing));

  research::ResearchCommandServices research;
  research.root = session->paths.root;
  research.generate.account = research_account;
  // Converts between two modules' types, moving the address and token out of the ready bridge, so
  // that the research module needs no type of the agent's.
  research.generate.bridge = [bridge = model_bridge]() -> base::Result<research::ModelBridge> {
    TRY_ASSIGN(agent::bridge::CompanyLlm ready, bridge());
    return research::ModelBridge{std::move(ready.url), std::move(ready.token)};
  };
  research.generate.emit_event = [window_shell](const nlohmann::json& payload) {
    // Without a shell the event is dropped and the caller is not told.
    if (auto* shell = window_shell()) shell->emit(shell::kAllViews, "event", payload);
  };
  // One register for the whole process: the account session's commands are wired once.
  research.updates = std::make_shared<research::ResearchUpdates>();
  research::register_research_command(table, std::move(research));

  knowledge::register_cloud_qa_command(
      table, {.account = wiring.account,
              .account_home = session->paths.root,
              .window_shell = window_shell,
              .settings_language = [session] {
                return agent::launch::ui_locale_detect(
                    session->read_settings([](const auto& settings) { return settings.language; }));
              }});

  knowledge::register_memory_commands(
      table, {.account = wiring.account, .account_home = session->paths.root, .agent = wiring.agent->dsh()});
  // Behind the gate's refusal of every `knowledge_` command.
  knowledge::register_knowledge_commands(
      table, {.session = session,
              .dialogs = std::make_shared<knowledge::ShellKnowledgeDialogs>(window_shell),
              .keys = &os::credential_store()});

  // The metrics, connection and compute commands share the `Servers` object that the interactions
  // above and the proposal below also use, so they all see the same servers.
  remote::compute::register_metrics_commands(table, {.servers = servers, .session = session});
  remote::connection::register_commands(table, {.servers = servers, .session = session});
  // The archive functions come in as callbacks, which bind the servers and leave the caller to
  // name only the server's id and the request.
  remote::transfers::register_personal_compute_command(
      table,
      {.servers = servers,
       .running = account.running,
       .export_archive = [servers](std::string_view server_id, const nlohmann::json& source) {
         return research::export_archive(*servers, server_id, source);
       },
       .list_archive = [servers](std::string_view server_id, const nlohmann::json& body) {
         return research::list_archive(*servers, server_id, body);
       }});
  // The agent need not be running yet when this is registered, so its address and token are
  // fetched at each use.
  research::register_analysis_archive_command(
      table, {.account = wiring.account,
              .account_home = session->paths.root,
              .agent_url = [agent = wiring.agent->dsh()] { return agent::rpc::running_dsh_url(*agent); },
              .management_token = [agent = wiring.agent->dsh()] { return agent->memory_management_token(); },
              .rpc = [](const std::string& url, std::string_view method, nlohmann::json request) {
                // Binds the fixed `kRequestKey`; the caller chooses only the address, the method
                // and the request.
                return agent::rpc::dsh_rpc_call(url, method, agent::rpc::kRequestKey, std::move(request));
              }});

  const auto signed_in_id = [account = wiring.account, session]() -> base::Result<std::string> {
    TRY_ASSIGN(records::User user, account::ensure_hub_access(*account, session->paths.root, ""));
    return std::move(user.id);
  };
  auto proposal = std::make_shared<research::ProposalServices>();
  proposal->root = session->paths.root;
  proposal->signed_in_user = signed_in_id;
  proposal->worker = research::ProposalWorkerSetup::of_this_program();
  // A plain pointer into the object that `servers` owns, valid only while some share of that
  // object lives; the proposal services get no share through it.
  proposal->worker.store = &servers->store();
  proposal->choose_files = [window_shell](shell::FileDialogOptions options) {
    return research::choose_paths(window_shell, std::move(options));
  };
  research::register_proposal_commands(table, std::move(proposal));
  research::register_beginner_guide_command(
      table, [window_shell](shell::FileDialogOptions options)
                 -> base::Result<std::optional<std::filesystem::path>> {
        TRY_ASSIGN(auto chosen, research::choose_paths(window_shell, std::move(options)));
        // An empty list means that nothing was chosen, which is an empty answer and not an error.
        // If two paths came back, only the first would be returned.
        if (chosen.empty()) return std::nullopt;
        return std::move(chosen.front());
      });
  // The service is a process-wide object passed by address, so nothing here owns it. The bridge is
  // converted as for research, but its fields are copied because `llm` is const.
  research::register_education_commands(
      table,
      {.service = &research::education_service(),
       .root = session->paths.root,
       .bridge = [bridge = model_bridge]() -> base::Result<research::EducationBridge> {
         TRY_ASSIGN(const auto llm, bridge());
         return research::EducationBridge{.base_url = llm.url, .token = llm.token};
       },
       .confirm_delete = [window_shell] {
         return research::confirm_with_user(
             window_shell, {.kind = shell::MessageKind::Warning,
                            .buttons = shell::MessageButtons::OkCancel,
                            .title = std::string(research::kEducationConfirmTitle),
                            .text = std::string(research::kEducationConfirmText)});
       }});
}

}  // namespace zelqa::desktop
