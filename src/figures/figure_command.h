#pragma once

namespace zelqa::figures {

// Entry of the run mode; returns the process's exit code.
int figure_command_main();

}  // namespace zelqa::figures
