#pragma once

namespace zelqa::app {

// The desktop application; returns the process's exit code.
int run();

}  // namespace zelqa::app
