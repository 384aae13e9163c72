#include "toolserver/ssh_mcp_request.h"

#include <string>

#include "account/access_check.h"
#include "account/access_log.h"
#include "base/json_fields.h"
#include "toolserver/ssh_mcp_services.h"
#include "toolserver/ssh_tool_call.h"
#include "toolserver/ssh_tool_catalogue.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

json initialize_result() {
  return {{"capabilities", {{"tools", json::object()}}},
          {"protocolVersion", "2025-06-18"},
          {"serverInfo", {{"name", "Zelqa SSH"}, {"version", "1.0.0"}}}};
}

json error_reply(json id, int code, std::string message) {
  return {{"error", {{"code", code}, {"message", std::move(message)}}},
          {"id", std::move(id)},
          {"jsonrpc", "2.0"}};
}

}  // namespace

McpReply ssh_mcp_request(const SshMcpConfig& config, SshMcpServices& services, const json& request,
                         const base::CallStops& stops) {
  json id = base::member_or_null(request, "id");
  const std::string method = base::member_string_or(request, "method");

  json result;
  if (method == "tools/call") {
    const json& params = base::member_or_null(request, "params");
    const json& name = base::member_or_null(params, "name");
    auto user = account::ensure_hub_access(services.account(), config.home, "");
    if (!user) return error_reply(std::move(id), -32001, std::move(user.error().message));
    account::log_account_access(services.account(), config.home, *user,
                                base::member_string_or(params, "name", "tool"));
    const json& arguments = base::member_or_null(params, "arguments");
    result = ssh_tool_result(call_ssh_tool(config, services, name, arguments, stops), arguments);
  } else if (method == "ping") {
    result = json::object();
  } else if (method == "initialize") {
    result = initialize_result();
  } else if (method == "tools/list") {
    return McpReply::with_result_text(std::move(id), ssh_tool_catalogue_text());
  } else {
    return error_reply(std::move(id), -32601, "Unknown method");
  }
  return json{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace zelqa::toolserver
