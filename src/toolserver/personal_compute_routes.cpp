#include "toolserver/personal_compute_routes.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "account/access_check.h"
#include "base/json_fields.h"
#include "remote/compute/personal_compute.h"
#include "remote/compute/task_lookup.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/conversation/conversation_context.h"
#include "remote/conversation/session_servers.h"
#include "toolserver/ssh_mcp_services.h"
#include "toolserver/ssh_tool_call.h"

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

// The tools that name one operation of the runner and hand it the arguments
// as sent.
struct ExplicitOperation {
  std::string_view tool;
  std::string_view operation;
};
constexpr std::array<ExplicitOperation, 5> kExplicitOperations = {{
    {"task_list", "jobs"},
    {"task_logs", "logs"},
    {"cancel_task", "cancel"},
    {"compute_status", "status"},
    {"server_audit", "audit"},
}};

const json* member(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  return found != arguments.end() ? &*found : nullptr;
}

// Removes `key` from `object` and gives what it held.
std::optional<json> take(json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  json value = std::move(*found);
  object.erase(found);
  return value;
}

// The operation's arguments for `server_placement`: the conversation and
// the user's answer, nothing else the agent sent.
json placement_body(const json& arguments) {
  const json* session = member(arguments, "_sessionId");
  json body = {{"context", {{"sessionId", session != nullptr ? *session : json(nullptr)}}}};
  for (const char* key : {"mode", "confirmation"})
    if (const json* value = member(arguments, key)) body[key] = *value;
  return body;
}

// The operations that act for a conversation: the server id and the
// conversation id leave the arguments, the conversation's context goes in
// (`workflow_prepare` sends none, but the ids of the call it repeats), and
// a success is recorded against the conversation.
base::Result<json> conversation_operation(const PersonalComputeReach& reach, std::string_view name,
                                          const std::string& server_id, const json& arguments) {
  const bool prepare = name == "workflow_prepare";
  const std::optional<std::string> session_id = base::member_string(arguments, "_sessionId");
  const std::filesystem::path dsh_home = reach.home / "dsh-home";
  json body = arguments;
  json recovery_ids = nullptr;
  if (body.is_object()) {
    body.erase("serverId");
    body.erase("_sessionId");
    if (prepare) {
      body.erase("context");
      body.erase("_zelqaRecoveryExecutionId");
      const std::optional<json> call_id = take(body, "_zelqaRecoveryCallId");
      const std::optional<json> digest = take(body, "_zelqaRecoveryArgsHash");
      if (session_id && call_id && call_id->is_string() && digest && digest->is_string())
        recovery_ids = json::array({*session_id, *call_id, *digest});
    } else if (session_id) {
      // A conversation the check refuses still reaches the operation,
      // which refuses what needs a conversation.
      auto context = remote::conversation::conversation_context(dsh_home, session_id);
      body["context"] = context ? std::move(*context) : json{{"error", context.error().message}};
    }
  }
  auto answer = reach.operation(server_id, name, body, /*agent_call=*/true, recovery_ids);
  if (answer && session_id) {
    // The page's list of the conversation's servers is a convenience: a
    // record that cannot be written does not undo the work.
    static_cast<void>(
        remote::conversation::record_session_server(dsh_home, *session_id, server_id));
  }
  return answer;
}

}  // namespace

bool is_personal_compute_tool(std::string_view name) {
  return std::ranges::find(kPersonalComputeTools, name) != kPersonalComputeTools.end();
}

base::Result<json> route_personal_compute_tool(const PersonalComputeReach& reach,
                                               std::string_view name, const json& arguments) {
  if (name == "workflow_catalog") return remote::compute::workflow_catalog_query(arguments);
  if (name == "task_list" && member(arguments, "id") != nullptr)
    return reach.task_lookup(arguments);
  const std::string server_id = base::member_string(arguments, "serverId").value_or("");
  const auto explicit_operation =
      std::ranges::find(kExplicitOperations, name, &ExplicitOperation::tool);
  if (explicit_operation != kExplicitOperations.end())
    return reach.operation(server_id, explicit_operation->operation, arguments,
                           /*agent_call=*/true, nullptr);
  if (name == "server_placement")
    return reach.operation(server_id, name, placement_body(arguments), /*agent_call=*/true,
                           nullptr);
  if (!is_personal_compute_tool(name)) return base::fail(kUnknownToolText);
  return conversation_operation(reach, name, server_id, arguments);
}

base::Result<json> route_personal_compute_tool(const SshMcpConfig& config, SshMcpServices& services,
                                               std::string_view name, const json& arguments) {
  const PersonalComputeReach reach{
      .home = config.home,
      .task_lookup = [&](const json& lookup_arguments) -> base::Result<json> {
        TRY_ASSIGN(const auto lookup, remote::compute::task_lookup_request(lookup_arguments));
        return remote::compute::ssh_task_lookup(
            services.servers(),
            [&] { return account::hub_account_refs(services.account(), config.home); }, lookup);
      },
      .operation =
          [&](std::string_view server_id, std::string_view operation, const json& body,
              bool agent_call, const json& recovery_ids) {
            return remote::compute::personal_compute_operation(
                services.servers(), server_id, operation, body, agent_call, recovery_ids);
          }};
  return route_personal_compute_tool(reach, name, arguments);
}

}  // namespace zelqa::toolserver
