/*
 * Routes a tool call by name to the code that carries it out, and wraps any outcome as an MCP tool
 * result. Routes give key-sorted JSON or an error, which `ordered` converts to the type that the
 * wrapper takes. The wrapper is separate so that the `list_servers` result, made elsewhere, gets
 * the same form.
 */
#include "toolserver/ssh_tool_call.h"

#include <string>
#include <utility>

#include "base/json_fields.h"
#include "remote/compute/server_metrics.h"
#include "remote/connection/server_registry.h"
#include "remote/execution/durable_execution.h"
#include "toolserver/personal_compute_routes.h"
#include "toolserver/server_environment_tool.h"
#include "toolserver/ssh_mcp_services.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The values the remote-server code builds are maps ordered by key; the converted
// copy keeps that order.
base::Result<ordered_json> ordered(base::Result<json> value) {
  if (!value) return base::fail(std::move(value.error().message));
  return ordered_json(*value);
}

}  // namespace

// `services.servers()` is called inside the branches, because its first use opens the credential
// store; a name that is not text fails before that.
base::Result<ordered_json> call_ssh_tool(const SshMcpConfig& config, SshMcpServices& services,
                                         const json& name, const json& arguments,
                                         const base::CallStops& stops) {
  // `get_ref` throws on a value that is not a string, so this test must come first.
  if (!name.is_string()) return base::fail(kUnknownToolText);
  const std::string& tool = name.get_ref<const std::string&>();
  if (tool == "execute") {
    TRY_ASSIGN(const auto call, remote::execution::execute_call(arguments));
    return ordered(remote::execution::durable_execute(services.servers(), call, stops));
  }
  if (tool == "execute_status" || tool == "execute_cancel") {
    TRY_ASSIGN(const auto lookup, remote::execution::execution_lookup(arguments));
    return ordered(remote::execution::execute_status_or_cancel(
        services.servers(), lookup, tool == "execute_status" ? "status" : "cancel"));
  }
  if (tool == "get_resources") {
    return ordered(remote::compute::ssh_server_metrics(
        services.servers(), base::member_string_or(arguments, "serverId"),
        /*require_selection=*/true));
  }
  if (tool == "server_environment")
    return ordered(server_environment_tool(services.servers(), arguments, stops));
  if (is_personal_compute_tool(tool))
    return ordered(route_personal_compute_tool(config, services, tool, arguments));
  return base::fail(kUnknownToolText);
}

json ssh_tool_result(base::Result<ordered_json> outcome, const json& arguments) {
  if (!outcome) {
    return {{"content", json::array({{{"text", outcome.error().message}, {"type", "text"}}})},
            {"isError", true}};
  }
  ordered_json& value = *outcome;
  const std::string* server_id = base::member_text(arguments, "serverId");
  // Null arguments, as passed for `list_servers`, have no "serverId" and leave the value as it
  // was.
  if (value.is_object() && server_id != nullptr) {
    // Set through a map ordered by key, so the member lands in its place.
    json keyed(value);
    // Replaces any "serverId" already there. For "a1", {"exitCode":0,"state":"finished"} becomes
    // {"exitCode":0,"serverId":"a1","state":"finished"}; set directly on the ordered value, a new
    // member would land at the end.
    keyed["serverId"] = *server_id;
    value = ordered_json(keyed);
  }
  // The value travels as JSON text inside a string. Invalid UTF-8, possible in command output, is
  // replaced, where the default handler would throw.
  return {{"content",
           json::array({{{"text", value.dump(-1, ' ', false, json::error_handler_t::replace)},
                         {"type", "text"}}})}};
}

}  // namespace zelqa::toolserver
