/*
 * Turns one JSON-RPC request into one reply, chosen by its method. Tool calls go through an
 * account check, and both entry points then meet in `tool_reply`, which writes the access record
 * before running the tool. The at-once entry gives nothing when it cannot answer, and the same
 * request then goes through the full entry. It must therefore decline before anything is logged,
 * or one call would leave two records.
 */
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

// The protocol version is fixed, whatever version the client asked for.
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

// The reply to a tool call whose account check has passed for `user`: the
// access record, then the tool.
McpReply tool_reply(const SshMcpConfig& config, SshMcpServices& services, json id,
                    const json& params, const records::User& user, const base::CallStops& stops) {
  // A missing name gives null, which `call_ssh_tool` answers as an unknown tool.
  const json& name = base::member_or_null(params, "name");
  // Logged before the tool runs, so a call that fails or names an unknown tool is recorded too.
  account::log_account_access(services.account(), config.home, user,
                              base::member_string_or(params, "name", "tool"));
  // `call_ssh_tool` has no branch of its own for this tool; its result is already written text and
  // is shared, not rebuilt.
  if (name == kListServersTool)
    return McpReply::with_result_text(std::move(id), services.server_list_result());
  const json& arguments = base::member_or_null(params, "arguments");
  // A failed tool still yields a "result", with "isError" inside; the JSON-RPC "error" is kept for
  // a refused account or an unknown method.
  return json{{"id", std::move(id)},
              {"jsonrpc", "2.0"},
              {"result", ssh_tool_result(call_ssh_tool(config, services, name, arguments, stops),
                                         arguments)}};
}

}  // namespace

McpReply ssh_mcp_request(const SshMcpConfig& config, SshMcpServices& services, const json& request,
                         const base::CallStops& stops) {
  json id = base::member_or_null(request, "id");
  const std::string method = base::member_string_or(request, "method");

  json result;
  if (method == "tools/call") {
    // This check may wait, which is why the dispatch loop gives tool calls to a worker and answers
    // the other methods on its reading thread.
    auto user = account::ensure_hub_access(services.account(), config.home, "");
    if (!user) return error_reply(std::move(id), -32001, std::move(user.error().message));
    return tool_reply(config, services, std::move(id), base::member_or_null(request, "params"),
                      *user, stops);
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

std::optional<McpReply> ssh_mcp_request_at_once(const SshMcpConfig& config,
                                                SshMcpServices& services, const json& request) {
  if (base::member_or_null(request, "method") != "tools/call") return std::nullopt;
  const json& params = base::member_or_null(request, "params");
  if (base::member_or_null(params, "name") != kListServersTool) return std::nullopt;
  // Two layers: an empty optional means the check cannot be settled without waiting, while a held
  // error is a final refusal, answered here with the same -32001 as in `ssh_mcp_request`.
  auto user = account::ensure_hub_access_at_once(services.account(), config.home, "");
  if (!user) return std::nullopt;
  json id = base::member_or_null(request, "id");
  if (!*user) return error_reply(std::move(id), -32001, std::move(user->error().message));
  // Empty stops are enough, since the `list_servers` path never looks at them.
  return tool_reply(config, services, std::move(id), params, **user, {});
}

}  // namespace zelqa::toolserver
