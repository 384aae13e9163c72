#include "toolserver/personal_compute_routes.h"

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

// The action the agent's tool `name` reaches, or nothing.
std::optional<remote::actions::ComputeAction> tool_action(std::string_view name) {
  return remote::actions::kComputeActions.find_tool(name);
}

// What of its arguments the operation of tool `name` gets.
remote::compute::ToolBody tool_body(const remote::actions::ComputeAction& action,
                                    std::string_view name) {
  // The task tools, named otherwise than their operation, hand it the
  // arguments as sent.
  if (action.name != name) return remote::compute::ToolBody::as_sent;
  if (name == "server_placement") return remote::compute::ToolBody::placement;
  if (name == "workflow_prepare") return remote::compute::ToolBody::prepare;
  return remote::compute::ToolBody::conversation;
}

// The operations that act for a conversation: on the general path the
// conversation's context goes into the body (`workflow_prepare` sends none,
// but the ids of the call it repeats), and a success is recorded against the
// conversation.
base::Result<json> conversation_operation(const PersonalComputeReach& reach, std::string_view name,
                                          remote::compute::ToolBody shape,
                                          remote::compute::ComputeToolCall call) {
  const std::filesystem::path dsh_home = reach.home / "dsh-home";
  if (shape == remote::compute::ToolBody::conversation && call.session_id &&
      call.body.is_object()) {
    // A conversation the check refuses still reaches the operation, which
    // refuses what needs a conversation.
    auto context = remote::conversation::conversation_context(dsh_home, call.session_id);
    call.body["context"] = context ? std::move(*context) : json{{"error", context.error().message}};
  }
  auto answer =
      reach.operation(call.server_id, name, call.body, /*agent_call=*/true, call.recovery);
  if (answer && call.session_id) {
    // The page's list of the conversation's servers is a convenience: a
    // record that cannot be written does not undo the work.
    static_cast<void>(
        remote::conversation::record_session_server(dsh_home, *call.session_id, call.server_id));
  }
  return answer;
}

}  // namespace

bool is_personal_compute_tool(std::string_view name) { return tool_action(name).has_value(); }

base::Result<json> route_personal_compute_tool(const PersonalComputeReach& reach,
                                               std::string_view name, const json& arguments) {
  if (name == "workflow_catalog") return remote::compute::workflow_catalog_query(arguments);
  if (name == "task_list" && base::find_member(arguments, "id") != nullptr)
    return reach.task_lookup(arguments);
  const auto action = tool_action(name);
  if (!action) return base::fail(kUnknownToolText);
  const remote::compute::ToolBody shape = tool_body(*action, name);
  remote::compute::ComputeToolCall call = remote::compute::compute_tool_call(shape, arguments);
  if (shape == remote::compute::ToolBody::as_sent || shape == remote::compute::ToolBody::placement)
    return reach.operation(call.server_id, action->name, call.body, /*agent_call=*/true,
                           std::nullopt);
  return conversation_operation(reach, name, shape, std::move(call));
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
              bool agent_call, const std::optional<remote::compute::PrepareRecoveryIds>& recovery) {
            return remote::compute::personal_compute_operation(
                services.servers(), server_id, operation, body, agent_call, recovery);
          }};
  return route_personal_compute_tool(reach, name, arguments);
}

}  // namespace zelqa::toolserver
