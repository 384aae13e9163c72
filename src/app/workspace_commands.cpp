#include "app/workspace_commands.h"

#include <mutex>
#include <optional>
#include <string>

#include "app/local_path.h"
#include "app/paths.h"
#include "app/workspace_files.h"
#include "app/workspace_image.h"

namespace zelqa::app {
namespace {

constexpr const char* kNoStateText = "UNAUTHORIZED: 请登录";

// The workspace folder of the moment, read under the settings lock.
std::string workspace_dir_of(const AppState& state) {
  std::string setting;
  {
    std::lock_guard lock(state.settings_mutex);
    setting = state.settings.workspace;
  }
  return current_workspace_dir(setting, state.paths.workspace);
}

}  // namespace

void register_workspace_commands(command::CommandTable& table, WorkspaceCommandServices services) {
  auto shared = std::make_shared<const WorkspaceCommandServices>(std::move(services));

  table.add("workspace_files",
            [shared](const command::CommandContext& call,
                     std::optional<std::string> path) -> base::Result<nlohmann::ordered_json> {
              const auto state = shared->app_state();
              if (!state) return base::fail(kNoStateText);
              WorkspaceFilesContext context;
              context.workspace_dir = workspace_dir_of(*state);
              if (auto home = resolve_home()) context.data_home = *home;
              if (shared->offer_to_files_server) {
                context.offer_to_files_server = [shared, state](std::string_view folder) {
                  shared->offer_to_files_server(*state, folder);
                };
              }
              return workspace_files(path, call.view, context);
            });

  table.add("read_workspace_image",
            [shared](const command::CommandContext&, std::string rel,
                     std::optional<std::string> path) -> base::Result<nlohmann::json> {
              const auto state = shared->app_state();
              if (!state) return base::fail(kNoStateText);
              return read_workspace_image(rel, path, workspace_dir_of(*state));
            });
}

}  // namespace zelqa::app
