#pragma once

namespace zelqa::account {

// Entry of the run mode; returns the process's exit code.
int auth_serve_main();

}  // namespace zelqa::account
