// The tools that act through personal compute (the task, workflow,
// protected-path, server-file and workspace tools and `server_placement`):
// which operation carries each, and with which arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "toolserver/ssh_mcp_config.h"

namespace zelqa::toolserver {

class SshMcpServices;

// Whether `name` is one of the 29 tools routed here.
bool is_personal_compute_tool(std::string_view name);

// Runs the personal-compute tool `name` with `arguments` (null when the call
// has none): the operation's JSON value or its error text. Personal compute
// is not built yet: every operation answers as personal compute does
// without its runner ("服务器不存在"), and the workflow catalogue as a
// catalogue without workflows.
base::Result<nlohmann::json> route_personal_compute_tool(const SshMcpConfig& config,
                                                         SshMcpServices& services,
                                                         std::string_view name,
                                                         const nlohmann::json& arguments);

}  // namespace zelqa::toolserver
