#pragma once

namespace zelqa::toolserver {

// Entry of "--platform-mcp": an MCP endpoint on standard input and output
// that refuses every request with one fixed error. Returns the process's exit
// code: 0 when the input ends (or a line is refused), 1 when a reply cannot be
// written.
int run_platform_mcp();

}  // namespace zelqa::toolserver
