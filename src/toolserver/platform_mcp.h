#pragma once

namespace zelqa::toolserver {

// Entry of "--platform-mcp"; returns the process's exit code.
int run_platform_mcp();

}  // namespace zelqa::toolserver
