// The fence around code that C frames (GTK's, or the module contract's) call:
// an exception must never unwind through them, so it stops here and the event
// is dropped with its reason on standard error. Header-only, so that the
// executable and the GTK module each fence with their own C++ runtime.
#pragma once

#include <cstdio>
#include <exception>

namespace zelqa::shell {

// Runs `body`; true when it returned, false when it threw (then the reason is
// written to standard error, saying that `what` was dropped).
template <class F>
bool run_fenced(const char* what, F&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "window shell: %s was dropped: %s\n", what, error.what());
  } catch (...) {
    std::fprintf(stderr, "window shell: %s was dropped: an unknown exception\n", what);
  }
  return false;
}

}  // namespace zelqa::shell
