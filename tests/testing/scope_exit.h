// Runs an action when a scope ends, however it ends.
#pragma once

#include <functional>
#include <utility>

namespace zelqa::testing {

// Runs its action when it goes, also when a failed ASSERT returns early. A
// test whose thread or future waits for a release that the test body gives
// (a flag, a file, a gate) gives it here too, declared after that thread or
// future so that it runs first: otherwise a failure before the release
// leaves the test hanging in their destructor instead of failing.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> action_;
};

}  // namespace zelqa::testing
