#include "desktop/agent_steps.h"

#include <memory>
#include <string>

#include "agent/files/files_server.h"
#include "agent/recovery/recovery_wake.h"
#include "agent/rpc/project_titles.h"
#include "agent/rpc/session_workspace_ops.h"

namespace zelqa::desktop {

agent::launch::DshAfterRunning dsh_after_running_of_this_program() {
  return agent::launch::DshAfterRunning{
      .wake_recovery = agent::recovery::wake_recovery,
      .default_project =
          [](const std::string& url, const std::string& workspace) {
            agent::rpc::create_or_rename_workspace(agent::rpc::project_titles_file(), url,
                                                   workspace);
          },
      .register_folders =
          [](const std::string& url, const std::shared_ptr<agent::files::FilesServer>& files_server) {
            agent::rpc::list_workspaces(agent::rpc::project_titles_file(), url, files_server);
          },
  };
}

}  // namespace zelqa::desktop
