#pragma once

namespace zelqa::desktop {

// The desktop application; returns the process's exit code.
int run();

}  // namespace zelqa::desktop
