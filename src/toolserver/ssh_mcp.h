// The "--ssh-mcp" mode: an MCP server over standard input and output that
// serves the SSH tools, each tool call that may wait on a worker thread of its own.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/call_stops.h"
#include "toolserver/mcp_reply.h"
#include "toolserver/ssh_mcp_config.h"

namespace zelqa::toolserver {

// At most this many requests are in flight; one more is refused at once.
inline constexpr std::size_t kSshMcpMaxInFlight = 32;

// Answers one request with its whole reply object; ssh_mcp_request in the
// program. `stops` are the request's: its cancellation by the client, and the
// end of the server's input.
using McpRequestHandler =
    std::function<McpReply(const SshMcpConfig&, const nlohmann::json&, const base::CallStops&)>;

// Answers a tool call that needs no wait, or gives nothing for the worker's
// handler to answer; ssh_mcp_request_at_once in the program.
using McpAtOnceHandler =
    std::function<std::optional<McpReply>(const SshMcpConfig&, const nlohmann::json&)>;

// Reads requests from `input_fd` until it ends (or a line is refused),
// running each admitted tool call ("tools/call") through `handler` on a
// thread of its own and writing every reply as one line to `output_fd`. The
// other requests are answered by `handler` on the reading thread, since their
// answers never wait; they are refused as busy like a tool call would be. An
// admitted tool call that `at_once` answers is answered there too, without a
// worker. Takes `input_fd` and closes it when it stops reading; `output_fd`
// stays open. Returns once every worker has been joined.
void mcp_dispatch_loop(int input_fd, int output_fd, const SshMcpConfig& config,
                       const McpRequestHandler& handler, const McpAtOnceHandler& at_once = {});

// Entry of "--ssh-mcp"; returns the process's exit code, always 0.
int run_ssh_mcp();

}  // namespace zelqa::toolserver
