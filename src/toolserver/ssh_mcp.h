#pragma once

namespace zelqa::toolserver {

// Entry of the run mode; returns the process's exit code.
int run_ssh_mcp();

}  // namespace zelqa::toolserver
