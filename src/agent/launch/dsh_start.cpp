#include "agent/launch/dsh_start.h"

#include <mutex>
#include <utility>

#include "account/hub_address.h"
#include "agent/launch/background_answer.h"
#include "agent/launch/dsh_settings_yaml.h"
#include "agent/launch/dsh_stop.h"
#include "app/local_path.h"

namespace zelqa::agent::launch {
namespace {

// The reasoning level the agent's settings name as its model.
constexpr std::string_view kCompanyModelId = "zelqa";

void run_after_running(const DshStartServices& services, const std::string& url,
                       const std::string& workspace) {
  const DshAfterRunning& steps = services.after_running;
  if (steps.wake_recovery) steps.wake_recovery();
  if (steps.default_project) steps.default_project(url, workspace);
  if (auto files_server = services.agent->files_server(); files_server && steps.register_folders) {
    steps.register_folders(url, files_server,
                           {workspace, app::path_to_text(services.session->paths.workspace)});
  }
  if (steps.show_view) steps.show_view(url);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> dsh_extra_environment(
    const std::string& bridge_url, const std::string& hub_address,
    const std::shared_ptr<files::FilesServer>& files_server, const records::Settings& settings,
    const app::AppPaths& paths) {
  auto hub = account::validate_service_address(hub_address);
  return {
      {"ZELQA_COMPANY_LLM_URL", bridge_url},
      {"ZELQA_BILLING_HUB", hub ? std::move(*hub) : std::string()},
      {"KAVREL_FILES_URL", files_server ? files_server->base_url() : std::string()},
      {"KAVREL_IMAGE_BASE_URL", settings.image_base_url},
      {"KAVREL_IMAGE_API_KEY", settings.image_api_key},
      {"KAVREL_IMAGE_MODEL", settings.image_model},
      {"KAVREL_REFDATA", app::path_to_text(paths.root / "refdata")},
  };
}

base::Result<records::DshStatus> start_dsh(const DshStartServices& services) {
  const std::shared_ptr<DshRuntime>& runtime = services.agent->dsh();
  const auto started = runtime->clock().monotonic_now();
  const app::AccountSession& state = *services.session;
  const app::AppPaths& paths = state.paths;

  // 1. The workspace folder, as read.
  const std::string workspace = app::current_workspace_dir(
      state.read_settings([](const auto& settings) { return settings.workspace; }),
      paths.workspace);
  TRY(app::validate_local_path(workspace));

  // 2. The bridge, which checks the account first. Command bodies run on the
  // blocking pool already, so it runs in place.
  TRY_ASSIGN(const bridge::CompanyLlm bridge,
             bridge::ensure_company_llm(*services.agent->company_llm(), *services.account, paths,
                                services.bridge_events));

  // 3-4. The agent's settings, then what the launch takes from the settings.
  const std::string hub_address = account::read_hub_config();
  DshLaunch launch{.runtime = runtime,
                   .shell = services.shell,
                   .paths = paths,
                   .bridge = services.agent->company_llm(),
                   .account = services.account,
                   .workspace = workspace,
                   .bridge_token = bridge.token,
                   .started = started,
                   .options = services.launch};
  // The provider entry's modes are asked for now, so that they come while the
  // settings file is written and the launch begins; not for an agent that
  // runs already, whose launch changes nothing.
  if (!runtime->with_process_slot(
          [](const std::optional<os::Child>& slot) { return slot.has_value(); })) {
    launch.modes = background_answer<std::optional<nlohmann::json>>(
        [slot = services.agent->company_llm()] { return dsh_bridge_modes(*slot); });
  }
  // Under the settings lock, so that a change of theme or language cannot
  // interleave with this write of them.
  TRY(state.read_settings([&](const records::Settings& settings) -> base::Result<void> {
    // The theme, the locale and the provider block, written as one replacement.
    TRY(dsh_settings_yaml_launch(paths, settings.theme, settings.language, bridge.url,
                                 kCompanyModelId));
    launch.extra_env = dsh_extra_environment(bridge.url, hub_address,
                                             services.agent->files_server(), settings, paths);
    launch.mcp_servers = settings.mcp_servers;
    return {};
  }));

  // 5-7. The launch, then what follows a start that runs.
  records::DshStatus status = dsh_launch_task(std::move(launch));
  if (status.state == "running" && status.url) run_after_running(services, *status.url, workspace);
  return status;
}

base::Result<records::DshStatus> restart_dsh(const DshStartServices& services) {
  dsh_shutdown(services.agent->dsh(), *services.shell);
  return start_dsh(services);
}

void register_dsh_start_commands(command::CommandTable& table,
                                 std::shared_ptr<const DshStartServices> services) {
  table.add("dsh_start",
            [services](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> {
              TRY_ASSIGN(const records::DshStatus status, start_dsh(*services));
              return dsh_status_json(*services->agent->dsh(), status);
            });
  table.add("dsh_restart",
            [services](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> {
              TRY_ASSIGN(const records::DshStatus status, restart_dsh(*services));
              return dsh_status_json(*services->agent->dsh(), status);
            });
}

}  // namespace zelqa::agent::launch
