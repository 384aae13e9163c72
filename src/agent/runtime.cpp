#include "agent/runtime.h"

namespace zelqa::agent {
std::string DshRuntime::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<DshRuntime> new_dsh_runtime() { return std::make_shared<DshRuntime>(); }

void dsh_shutdown(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell) {
  // An approval the agent asked the user's attention for is moot once it ends.
  shell.request_user_attention("main", std::nullopt);
  if (!runtime) return;
  std::lock_guard lock(runtime->mutex_);
  // No agent process is ever started yet; there is no tree to end.
  runtime->state_ = kDshStopped;
}

}  // namespace zelqa::agent
