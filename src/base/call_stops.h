// What asks a running call to stop early, handed down with the call to the
// long operations it runs: the caller cancelled the call, or the caller's
// input ended (the caller has gone). Each operation says what it does on
// either. A default token is never asked to stop, so a call made outside a
// server that cancels (the desktop's own, a test's) runs to its end.
#pragma once

#include <stop_token>

namespace zelqa::base {

struct CallStops {
  std::stop_token cancelled;
  std::stop_token input_closed;
};

}  // namespace zelqa::base
