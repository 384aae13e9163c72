#include "toolserver/personal_compute_routes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "account/access_check.h"
#include "base/json_fields.h"
#include "remote/actions/compute_actions.h"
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

// The action the agent's tool `name` reaches, or nullptr.
const remote::actions::ComputeAction* tool_action(std::string_view name) {
  if (name.empty()) return nullptr;
  const auto found = std::ranges::find(remote::actions::kComputeActions, name,
                                       &remote::actions::ComputeAction::tool);
  return found != remote::actions::kComputeActions.end() ? &*found : nullptr;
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
  json body = {{"context", {{"sessionId", base::member_or(arguments, "_sessionId", nullptr)}}}};
  for (const char* key : {"mode", "confirmation"})
    if (const json* value = base::find_member(arguments, key)) body[key] = *value;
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

bool is_personal_compute_tool(std::string_view name) { return tool_action(name) != nullptr; }

base::Result<json> route_personal_compute_tool(const PersonalComputeReach& reach,
                                               std::string_view name, const json& arguments) {
  if (name == "workflow_catalog") return remote::compute::workflow_catalog_query(arguments);
  if (name == "task_list" && base::find_member(arguments, "id") != nullptr)
    return reach.task_lookup(arguments);
  const remote::actions::ComputeAction* action = tool_action(name);
  if (action == nullptr) return base::fail(kUnknownToolText);
  const std::string server_id = base::member_string(arguments, "serverId").value_or("");
  // The task tools, named otherwise than their operation, hand it the
  // arguments as sent.
  if (action->name != name)
    return reach.operation(server_id, action->name, arguments, /*agent_call=*/true, nullptr);
  if (name == "server_placement")
    return reach.operation(server_id, name, placement_body(arguments), /*agent_call=*/true,
                           nullptr);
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
