#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelqa::toolserver {

// The reply line (with its "\n") to one line read from the client: the fixed
// error under the request's own id for a JSON object with an "id" member;
// nothing for a notification, an array, a bare value or unparsable text.
std::optional<std::string> platform_mcp_reply(std::string_view line);

// Entry of "--platform-mcp": an MCP endpoint on standard input and output
// that refuses every request with one fixed error. Returns the process's exit
// code: 0 when the input ends (or a line is refused), 1 when a reply cannot be
// written.
int run_platform_mcp();

}  // namespace zelqa::toolserver
