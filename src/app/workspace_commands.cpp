/*
 * Wires the two workspace commands to the functions that do their work. Both handlers share one
 * copy of the services and look up the workspace folder anew on each call, so a changed setting
 * applies to the next call without registering again.
 */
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

// The workspace folder of the moment.
std::string workspace_dir_of(const AccountSession& session) {
  return current_workspace_dir(
      session.read_settings([](const auto& settings) { return settings.workspace; }),
      session.paths.workspace);
}

}  // namespace

void register_workspace_commands(command::CommandTable& table, WorkspaceCommandServices services) {
  ZELQA_ASSERT(services.session != nullptr, "the workspace commands need the account's session");
  // Shared by both handlers and the offer callback, so the services live as long as any of them
  // does.
  auto shared = std::make_shared<const WorkspaceCommandServices>(std::move(services));

  table.add("workspace_files",
            [shared](const command::CommandContext& call,
                     std::optional<std::string> path) -> base::Result<nlohmann::ordered_json> {
              WorkspaceFilesContext context;
              context.workspace_dir = workspace_dir_of(*shared->session);
              if (auto home = resolve_home()) context.data_home = *home;
              // workspace_files tests this function for emptiness, so it is set only when the
              // service has one. A wrapper around an empty function would look set and throw
              // std::bad_function_call when called.
              if (shared->offer_to_files_server) {
                context.offer_to_files_server = [shared](std::string_view folder) {
                  shared->offer_to_files_server(folder);
                };
              }
              return workspace_files(path, call.view, context);
            });

  table.add("read_workspace_image",
            [shared](const command::CommandContext&, std::string rel,
                     std::optional<std::string> path) -> base::Result<nlohmann::json> {
              return read_workspace_image(rel, path, workspace_dir_of(*shared->session));
            });
}

}  // namespace zelqa::app
