// The tools that act through personal compute (the task, workflow,
// protected-path, server-file and workspace tools and `server_placement`):
// which operation carries each, and with which arguments.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "remote/compute/compute_tool_call.h"
#include "toolserver/ssh_mcp_config.h"

namespace zelqa::toolserver {

class SshMcpServices;

// Whether `name` is one of the 29 tools routed here.
bool is_personal_compute_tool(std::string_view name);

// What the routes reach: the agent's records under the account home, and
// the two operations of the account's servers (a test may answer those
// itself).
struct PersonalComputeReach {
  // The account home; the agent's records lie in its "dsh-home".
  std::filesystem::path home;
  // The remote task lookup, given the tool's arguments.
  std::function<base::Result<nlohmann::json>(const nlohmann::json& arguments)> task_lookup;
  // The personal-compute operation: server id, operation, its arguments,
  // the agent's marker and the recovery ids of a repeated "workflow_prepare".
  std::function<base::Result<nlohmann::json>(
      std::string_view server_id, std::string_view operation, const nlohmann::json& body,
      bool agent_call, const std::optional<remote::compute::PrepareRecoveryIds>& recovery)>
      operation;
};

// Runs the personal-compute tool `name` with `arguments` (null when the call
// has none): the operation's JSON value or its error text. The arguments of
// an operation are decoded here, once, into a `remote::compute::ComputeToolCall`
// (the catalogue query and the task lookup decode their own).
//
// The operations that only report or act on one task get the arguments as
// sent. `server_placement` gets only the conversation, "mode" and
// "confirmation". Every other operation gets the arguments without the
// server id and the conversation id, with the conversation's context in
// place of any the agent sent, and after its success the conversation
// records that it worked on the server. `workflow_prepare` also takes the
// ids of the interrupted call it repeats out of its arguments.
base::Result<nlohmann::json> route_personal_compute_tool(const PersonalComputeReach& reach,
                                                         std::string_view name,
                                                         const nlohmann::json& arguments);

// The same, reaching the servers of `services`.
base::Result<nlohmann::json> route_personal_compute_tool(const SshMcpConfig& config,
                                                         SshMcpServices& services,
                                                         std::string_view name,
                                                         const nlohmann::json& arguments);

}  // namespace zelqa::toolserver
