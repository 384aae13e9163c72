// Answers one JSON-RPC request of the SSH tool server.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>

#include "base/call_stops.h"
#include "toolserver/mcp_reply.h"
#include "toolserver/ssh_mcp_config.h"

namespace zelqa::toolserver {

class SshMcpServices;

// The reply to `request`: "id" (null when missing), "jsonrpc" and either
// "result" or "error". Never fails. A "tools/call" first needs
// the account check to pass (else the error -32001 with its text, and no
// access record), then writes the access record and runs the tool, which
// watches `stops`.
McpReply ssh_mcp_request(const SshMcpConfig& config, SshMcpServices& services,
                         const nlohmann::json& request, const base::CallStops& stops);

// The same reply for a request that can be answered without waiting: a call
// of `list_servers` (which reads only local files) whose account check needs
// neither the credential store nor the hub. Nothing for any other request,
// which `ssh_mcp_request` answers.
std::optional<McpReply> ssh_mcp_request_at_once(const SshMcpConfig& config,
                                                SshMcpServices& services,
                                                const nlohmann::json& request);

}  // namespace zelqa::toolserver
