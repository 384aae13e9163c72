// Registers the two workspace commands: the listing of a project folder and
// reading one of its pictures.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/account_session.h"
#include "command/command_table.h"

namespace zelqa::app {

struct WorkspaceCommandServices {
  // The account's session.
  std::shared_ptr<const AccountSession> session;
  // Offers a folder to the local files server (the agent host's
  // `files_server_roots`); empty while no server exists.
  std::function<void(std::string_view folder)> offer_to_files_server;
};

// Adds `workspace_files` and `read_workspace_image`.
void register_workspace_commands(command::CommandTable& table, WorkspaceCommandServices services);

}  // namespace zelqa::app
