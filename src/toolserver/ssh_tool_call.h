// One "tools/call" of the SSH tool server, once the account check has passed:
// the routing of a tool name to the operation that carries it out, and the
// MCP tool result that carries the operation's outcome back to the agent.
#pragma once

#include <nlohmann/json.hpp>

#include "base/call_stops.h"
#include "base/result.h"
#include "toolserver/ssh_mcp_config.h"

namespace zelqa::toolserver {

class SshMcpServices;

inline constexpr char kUnknownToolText[] = "Unknown tool";
// Answered from the server list's kept result (SshMcpServices), not here.
inline constexpr char kListServersTool[] = "list_servers";

// The operation's value (records keep their declared member order) or its
// error text; "Unknown tool" for a `name` that is no text or names no tool
// of the catalogue (`list_servers` is answered before it comes here). `arguments` is null
// when the call has none. The tools that wait for a run watch `stops`.
base::Result<nlohmann::ordered_json> call_ssh_tool(const SshMcpConfig& config,
                                                   SshMcpServices& services,
                                                   const nlohmann::json& name,
                                                   const nlohmann::json& arguments,
                                                   const base::CallStops& stops);

// {"content": [{"text", "type": "text"}]} with the value's compact JSON, or
// with the error text and "isError" true. A value that is an object carries
// the call's text "serverId".
nlohmann::json ssh_tool_result(base::Result<nlohmann::ordered_json> outcome,
                               const nlohmann::json& arguments);

}  // namespace zelqa::toolserver
