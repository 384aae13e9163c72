#pragma once

namespace zelqa::base {

// The answer of a run mode whose subsystem this build does not contain yet:
// one line on standard error and exit code 2.
int entry_not_available();

}  // namespace zelqa::base
