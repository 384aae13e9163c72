// The `personal_compute` command: the front end's one road to the
// personal-compute features of a user's server. It names a server, an action
// and a JSON body; transfers and the first-connection install have handlers
// of their own, every other action is a personal-compute operation of the
// user (never of the agent). Only the "ui" view may call it (the
// catalogue's "仅服务器管理界面可修改服务器"): the agent's page shows outside
// content and must not act as the user.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "command/command_table.h"
#include "remote/compute/operation_guard.h"
#include "remote/connection/servers.h"
#include "remote/transfers/transfers.h"

namespace zelqa::remote::transfers {

inline constexpr std::string_view kCandidatesInvalidText = "候选服务器无效";

struct PersonalComputeServices {
  std::shared_ptr<connection::Servers> servers;
  // The program's running transfers.
  std::shared_ptr<compute::RunningOperations> running;
  // The analysis archive's file list of a source on a server.
  ExportArchive export_archive;
  // The action "analysis_archive" on a server (the runner's tasks and the
  // durable executions together); empty: the runner's operation alone.
  std::function<base::Result<nlohmann::json>(std::string_view server_id, const nlohmann::json& body)>
      list_archive;
};

// The action's handler (compared exactly): "transfers", "transfer_resume",
// "transfer", "install_environment", "schedule" (the dispatch to the best of
// the body's "hosts"), and every other name as the user's
// personal-compute operation with the whole body.
base::Result<nlohmann::json> route_personal_compute_action(const PersonalComputeServices& services,
                                                           std::string_view server_id,
                                                           std::string_view action,
                                                           const nlohmann::json& body);

// The user's "setup_start" on the server with the body {"retry": true}.
base::Result<nlohmann::json> personal_compute_setup_start(connection::Servers& servers,
                                                          std::string_view server_id);

void register_personal_compute_command(command::CommandTable& table,
                                       PersonalComputeServices services);

}  // namespace zelqa::remote::transfers
