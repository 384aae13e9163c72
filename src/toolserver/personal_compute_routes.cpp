#include "toolserver/personal_compute_routes.h"

#include <algorithm>
#include <array>

#include "remote/ssh_connection.h"
#include "remote/workflow_catalog.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 29> kPersonalComputeTools = {
    "task_list",
    "task_logs",
    "cancel_task",
    "compute_status",
    "server_audit",
    "workflow_catalog",
    "server_placement",
    "workflow_prepare",
    "workflow_inspect",
    "workflow_readiness",
    "workflow_prepare_cancel",
    "workflow_prepare_status",
    "workflow_environment",
    "workflow_plan",
    "workflow_plans",
    "workflow_confirm",
    "workflow_resume",
    "workflow_result",
    "protected_paths",
    "server_delete",
    "server_write",
    "server_copy",
    "server_files",
    "workspace_files",
    "workspace_config",
    "workspace_restore",
    "workspace_index",
    "workspace_script",
    "workspace_analysis",
};

}  // namespace

bool is_personal_compute_tool(std::string_view name) {
  return std::ranges::find(kPersonalComputeTools, name) != kPersonalComputeTools.end();
}

base::Result<json> route_personal_compute_tool(const SshMcpConfig& /*config*/,
                                               SshMcpServices& /*services*/, std::string_view name,
                                               const json& arguments) {
  if (name == "workflow_catalog") return remote::workflow_catalog_query(arguments);
  // Every other tool is an operation of the server's runner, which no
  // server offers yet.
  return base::fail(remote::kServerMissingText);
}

}  // namespace zelqa::toolserver
