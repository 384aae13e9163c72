#include "desktop/application.h"

#include <future>
#include <utility>

#include "account/access_check.h"
#include "account/account_home.h"
#include "account/current_profile.h"
#include "agent/files/files_server.h"
#include "agent/launch/core_command_hooks.h"
#include "agent/launch/dsh_start.h"
#include "agent/launch/runtime.h"
#include "agent/recovery/recovery_services.h"
#include "agent/recovery/recovery_wake.h"
#include "agent/recovery/wake_channel.h"
#include "agent/rpc/project_titles.h"
#include "agent/view/dsh_view.h"
#include "app/activation_watcher.h"
#include "app/appearance.h"
#include "app/credential_commands.h"
#include "app/instance_lock.h"
#include "app/invoke_handler.h"
#include "app/main_window.h"
#include "app/paths.h"
#include "app/settings_commands.h"
#include "app/settings_store.h"
#include "app/trace_log.h"
#include "app/version_check.h"
#include "app/window_handover.h"
#include "desktop/agent_steps.h"
#include "desktop/app_paths_setup.h"
#include "desktop/process_plugin.h"
#include "desktop/session_host.h"
#include "maintenance/install_integrity.h"
#include "maintenance/pyenv_status.h"
#include "os/credential_store.h"
#include "platform/remote_link.h"
#include "remote/connection/servers.h"

#ifndef ZELQA_APP_VERSION
#error "ZELQA_APP_VERSION must name the program's version"
#endif

namespace zelqa::desktop {
namespace {

// How long the end of the desktop waits for work that still uses its window shell.
constexpr std::chrono::seconds kEndOfWorkWait{5};
// The gate's answer while start-up has not resolved the account folder yet.
constexpr const char* kSignInRequiredText = "UNAUTHORIZED: 请登录";

// The program's steps after "running", the agent view among them.
agent::launch::DshAfterRunning dsh_after_running(
    shell::WindowShell& shell, const std::shared_ptr<agent::launch::AgentHost>& agent,
    const app::AppPaths& paths, std::shared_ptr<const app::AccountSession> session,
    std::function<void()> wake_recovery,
    std::shared_ptr<const agent::rpc::ProjectTitlesFile> titles) {
  agent::launch::DshAfterRunning steps =
      dsh_after_running_of_this_program(std::move(wake_recovery), std::move(titles));
  steps.show_view = [view = agent::view::DshViewHost{&shell, agent, os::desktop_opener()}, paths,
                     session = std::move(session)](const std::string& url) {
    agent::view::create_dsh_view(
        view, paths.root, url, paths.logs,
        session->read_settings([](const auto& settings) { return settings.theme; }));
  };
  return steps;
}

}  // namespace

const std::string& app_version() {
  static const std::string version = ZELQA_APP_VERSION;
  return version;
}

base::Result<DesktopContext> build_context(agent::bridge::CompanyLlmSettings bridge) {
  DesktopContext context;
  context.config.app_id = "org.zelqa.desktop";
  context.shell_cell = std::make_shared<ShellCell>();
  context.session_cell = std::make_shared<SessionCell>();
  context.account = std::make_shared<account::AccountContext>();
  context.agent = std::make_shared<agent::launch::AgentHost>(std::move(bridge));
  context.stops = std::make_shared<DesktopServiceStops>(context.shell_cell, context.agent);
  context.session_host = std::make_shared<DesktopSessionHost>(
      context.shell_cell, context.session_cell, context.stops, context.agent);
  context.recovery_wake = std::make_shared<agent::recovery::WakeChannel>();
  context.table = build_command_table({context.shell_cell, context.account, context.session_host,
                                       context.agent, context.recovery_wake});
  return context;
}

Desktop::Desktop(DesktopOptions options, DesktopContext& context)
    : options_(std::move(options)),
      table_(context.table ? std::move(context.table) : std::make_shared<command::CommandTable>()),
      shell_cell_(context.shell_cell ? std::move(context.shell_cell) : std::make_shared<ShellCell>()),
      session_cell_(context.session_cell ? std::move(context.session_cell) : std::make_shared<SessionCell>()),
      account_(context.account ? std::move(context.account) : std::make_shared<account::AccountContext>()),
      agent_(context.agent ? std::move(context.agent) : std::make_shared<agent::launch::AgentHost>()),
      recovery_wake_channel_(context.recovery_wake ? std::move(context.recovery_wake)
                                                   : std::make_shared<agent::recovery::WakeChannel>()),
      pool_(std::make_shared<shell::BlockingPool>()) {
  auto stops = context.stops ? std::move(context.stops) : std::make_shared<DesktopServiceStops>(shell_cell_, agent_);
  session_host_ = context.session_host ? std::move(context.session_host)
                                       : std::make_shared<DesktopSessionHost>(
                                             shell_cell_, session_cell_, stops, agent_);
  stops_ = options_.shutdown_stops ? options_.shutdown_stops : std::move(stops);
}

Desktop::~Desktop() {
  // The recovery thread ends at its next wait; it is waited for, so that it
  // never reads the process's statics while the exit destroys them.
  if (recovery_wake_.joinable()) {
    recovery_wake_channel_->close();
    recovery_wake_.join();
  }
  activation_watcher_.request_stop();
  auth_lifecycle_worker_.request_stop();
  shell_cell_->shell.store(nullptr);
  // Commands still running (an agent start among them) and the agent's
  // watchers use the window shell: they get a short while to end before it
  // goes. The exit's stops have ended the agent, so they end soon.
  pool_->shutdown(kEndOfWorkWait);
  if (agent_) static_cast<void>(agent_->dsh()->wait_for_watchers(kEndOfWorkWait));
}

base::Result<std::unique_ptr<Desktop>> Desktop::create(std::unique_ptr<shell::Backend> backend,
                                                       DesktopContext context, DesktopOptions options) {
  std::unique_ptr<Desktop> desktop(new Desktop(std::move(options), context));
  TRY_ASSIGN(desktop->shell_, shell::WindowShell::create(std::move(backend), desktop->pool_,
                                                         std::move(context.config)));
  desktop->shell_cell_->shell.store(desktop->shell_.get());
  desktop->install_plugins_and_hooks();
  return desktop;
}

void Desktop::install_plugins_and_hooks() {
  // Plug-ins. The page's alert and confirm already show the toolkit's own
  // dialogs on this platform; the process plug-in is the one with commands.
  process_plugin(*shell_);
  agent::view::register_dsh_view_plugin(*shell_, agent_);

  // Hooks, in order: the set-up hook is `run`'s argument; then the page-load
  // hook, the window-event listener and the invoke handler.
  shell_->set_page_load_hook([this](const std::string& view_label, const shell::PageLoadEvent& event) {
    std::optional<std::filesystem::path> logs;
    if (const auto session = session_cell_->session.get()) logs = session->paths.logs;
    app::on_page_load(*shell_, view_label, event, logs);
    agent::view::on_dsh_page_load(*shell_, *agent_, view_label, event);
  });
  shell_->set_window_event_listener(
      [this](const std::string& window_label, shell::WindowEvent event) {
        app::report_window_state(*shell_, window_label, event);
        // The next start opens the window where the user left it.
        if (event == shell::WindowEvent::CloseRequested && window_label == app::kMainWindowLabel &&
            data_home_)
          app::keep_main_window_placement(*shell_, *data_home_);
        if (event != shell::WindowEvent::Destroyed)
          return main_window_events(*stops_, *session_cell_, *recovery_wake_channel_, window_label, event);
        // The stops wait for processes to end, which the window thread never
        // does; the exit's stops wait for them, so the order stays.
        auto done = std::make_shared<std::promise<void>>();
        window_stops_.push_back(done->get_future());
        pool_->spawn([stops = stops_, session = session_cell_, wake = recovery_wake_channel_, window_label, done] {
          main_window_events(*stops, *session, *wake, window_label, shell::WindowEvent::Destroyed);
          done->set_value();
        });
      });
  shell_->set_exit_hook([this] {
    // A stop the pool dropped at shutdown breaks its promise, which ends the wait too.
    for (const std::future<void>& stops : window_stops_) stops.wait();
    run_event_handler(*stops_, *session_cell_);
  });
  // The new copy opens its window where this one is.
  shell_->set_restart_hook([this] {
    app::hand_over_main_window(*shell_);
    if (data_home_) app::keep_main_window_placement(*shell_, *data_home_);
  });

  const command::TaskRunner blocking = [pool = pool_](std::move_only_function<void()> task) {
    pool->spawn(std::move(task));
  };
  app::CommandGateSetup gate;
  gate.table = table_;
  gate.account = account_;
  gate.account_root = [cell = session_cell_]() -> base::Result<std::filesystem::path> {
    if (const auto session = cell->session.get()) return session->paths.root;
    return base::fail(kSignInRequiredText);
  };
  gate.blocking = blocking;
  // The shell hands every call to the blocking pool; the gate runs there in
  // place, and channels open through the shell's responder.
  shell_->set_invoke_handler(app::InvokeHandler(std::make_shared<const app::CommandGate>(std::move(gate))));
}

int Desktop::run() {
  return shell_->run([this] { return app_setup(); });
}

void Desktop::start_recovery_wake_thread(std::shared_ptr<const app::AccountSession> session,
                                         std::shared_ptr<remote::connection::Servers> servers) {
  recovery_wake_ = std::thread(agent::recovery::recovery_wake_thread,
                               agent::recovery::WakeReceiver{recovery_wake_channel_},
                               agent::recovery::desktop_recovery_services(agent_->dsh(), std::move(session), account_,
                                                                          std::move(servers)));
}

void Desktop::bring_main_forward() {
  shell_->assert_main_thread();
  if (!shell_->has_window(app::kMainWindowLabel)) return;
  if (const auto session = session_cell_->session.get())
    app::trace_log(session->paths.logs, "activate main");
  // Un-minimise, show and focus, in that order, each failure ignored.
  shell_->present_window(app::kMainWindowLabel);
}

base::Result<void> Desktop::app_setup() {
  TRY_ASSIGN(const std::filesystem::path home, app::resolve_home());
  activation_watcher_ = std::jthread(
      [this, file = home / app::kActivationFileName, interval = options_.activation_interval](std::stop_token stop) {
        app::activation_watcher(
            file, [this] { shell_->post_to_main([this] { bring_main_forward(); }); }, {.interval = interval},
            std::move(stop));
      });

  TRY_ASSIGN(const app::AppPaths paths, resolve_app_paths(*account_));

  // Older web-view engines keep their caches in the three folders under the
  // shell's default data folder, and those are cleared as named. WebKitGTK
  // keeps the caches of views without a folder of their own in the shell's
  // default cache folder instead, and those of "ui" inside its own data
  // folder: the first is cleared with the others here, the second through the
  // shell once the view exists (below).
  auto cache_folders = app::webview_cache_folders(shell_->default_data_dir());
  cache_folders.push_back(shell_->default_cache_dir());
  const bool version_changed = app::version_check(paths, options_.version, cache_folders);

  auto settings_store =
      std::make_shared<app::SettingsStore>(paths.root, paths.workspace, os::credential_store());
  records::Settings settings = settings_store->settings_load();
  // A signed-in start shows the account's look and keeps it for the starts
  // that have no account's settings to read (signed out); those show the
  // look kept last.
  const bool signed_in = paths.root != account::locked_profile_dir(account::account_home_dir());
  app::Appearance look;
  if (signed_in) {
    look = {.theme = settings.theme, .language = settings.language};
    app::keep_appearance(home, look);
  } else {
    look = app::read_kept_appearance(home);
  }
  data_home_ = home;

  // Without a bound socket the program runs on without the server, and the
  // agent gets no address for the files.
  agent_->set_files_server(agent::files::start_files_server(
      {paths.root.string(), settings.workspace},
      [account = account_, root = paths.root] { return account::ensure_hub_access(*account, root, "").has_value(); }));

  auto session = std::make_shared<app::AccountSession>();
  session->paths = paths;
  session->pyenv = maintenance::new_pyenv_state();
  session->set_settings(std::move(settings));
  // One titles file for every user of it, so that their updates never lose
  // one another's title.
  const auto titles = std::make_shared<const agent::rpc::ProjectTitlesFile>(
      agent::rpc::project_titles_path_in(paths.dsh_home));
  const auto servers =
      std::make_shared<remote::connection::Servers>(remote::connection::ServersSetup{
          .home = paths.root, .account_refs = [account = account_, root = paths.root] {
            return account::hub_account_refs(*account, root);
          }});

  // The commands that hold the session join the table now, before the main
  // window exists, so no call can reach the table while it changes.
  app::AgentSettingsOperations settings_operations =
      agent::launch::agent_settings_operations(session->paths, *shell_);
  if (signed_in) {
    settings_operations.agent_settings_changed =
        [inner = std::move(settings_operations.agent_settings_changed), session, home](
            const std::optional<std::string>& language, const std::optional<std::string>& theme) {
          if (inner) inner(language, theme);
          app::keep_appearance(home, session->read_settings([](const auto& settings) {
            return app::Appearance{.theme = settings.theme, .language = settings.language};
          }));
        };
  }
  app::register_settings_commands(*table_, session, settings_store, std::move(settings_operations));
  auto launch = options_.dsh_launch ? std::make_shared<agent::launch::DshLaunchOptions>(*options_.dsh_launch)
                                    : std::make_shared<agent::launch::DshLaunchOptions>();
  launch->install_gate = [](const agent::launch::InstallProgress& progress) {
    return maintenance::install_integrity_gate(progress);
  };
  auto dsh =
      std::make_shared<const agent::launch::DshStartServices>(agent::launch::DshStartServices{
          .session = session,
          .agent = agent_,
          .account = account_,
          .shell = shell_.get(),
          .bridge_events = agent::bridge::company_llm_app_events(
              wake_recovery_through(recovery_wake_channel_),
              [cell = shell_cell_] { return cell->shell.load(); }),
          .launch = std::move(launch),
          .after_running = dsh_after_running(*shell_, agent_, paths, session,
                                             wake_recovery_through(recovery_wake_channel_), titles),
      });
  agent::launch::register_dsh_start_commands(*table_, dsh);
  // A start signed in (also the one after a sign-in) starts the bridge now,
  // so that the agent's first start finds it running with the session loaded.
  if (signed_in && options_.bridge_ahead_of_need) {
    agent::bridge::preload_company_llm_in_background(
        agent_->company_llm(), account_, paths, dsh->bridge_events,
        [pool = pool_](std::move_only_function<void()> task) { pool->spawn(std::move(task)); });
  }
  app::register_credential_commands(*table_, session, agent::launch::agent_restart_operations(dsh));
  register_account_session_commands(
      *table_, {shell_cell_, account_, session_host_, agent_, recovery_wake_channel_},
      {.session = session,
       .titles = titles,
       .servers = servers,
       .running = std::make_shared<remote::compute::RunningOperations>()},
      app_version());
  session_cell_->session.set(session);
  start_recovery_wake_thread(session, servers);

  auth_lifecycle_worker_ = std::jthread([account = account_, host = session_host_,
                                         settings = options_.auth_lifecycle](std::stop_token stop) {
    auth_lifecycle_worker(*account, *host, settings, std::move(stop));
  });

  TRY(app::create_main_window(*shell_, paths.root,
                              {.theme = look.theme,
                               .language = look.language,
                               .placement = app::start_window_placement(home)}));
  if (version_changed) shell_->clear_web_view_caches(app::kUiViewLabel);
  return base::ok();
}

}  // namespace zelqa::desktop
