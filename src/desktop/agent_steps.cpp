/*
 * Bundles the caller's wake_recovery with two callbacks that forward to the agent::rpc workspace
 * functions, both using the same titles file.
 */
#include "desktop/agent_steps.h"

#include <string>
#include <utility>
#include <vector>

#include "agent/files/files_server.h"
#include "agent/rpc/session_workspace_ops.h"

namespace zelqa::desktop {

agent::launch::DshAfterRunning dsh_after_running_of_this_program(
    std::function<void()> wake_recovery, std::shared_ptr<const agent::rpc::ProjectTitlesFile> titles) {
  // Each lambda copies the shared_ptr, so the titles file lives as long as either callback does;
  // the rpc functions receive only a raw pointer.
  return agent::launch::DshAfterRunning{
      .wake_recovery = std::move(wake_recovery),
      .default_project =
          [titles](const std::string& url, const std::string& workspace) {
            agent::rpc::create_or_rename_workspace(titles.get(), url, workspace);
          },
      .register_folders =
          [titles](const std::string& url, const std::shared_ptr<agent::files::FilesServer>& files_server,
                   const std::vector<std::string>& chosen_folders) {
            agent::rpc::list_workspaces(titles.get(), url, files_server, chosen_folders);
          },
  };
}

}  // namespace zelqa::desktop
