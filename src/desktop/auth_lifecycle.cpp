#include "desktop/auth_lifecycle.h"

#include "base/clock.h"

namespace zelqa::desktop {

bool auth_lifecycle_pass(const AuthLifecycleServices& services) {
  const auto root = services.account_root();
  if (!root) return false;
  bool lost = false;
  if (auto refreshed = services.refresh_if_due(*root);
      !refreshed && services.is_login_loss_error(refreshed.error().message)) {
    lost = true;
  } else if (services.cached_session_current()) {
    // A renewal of the current session is in back-off: the session stands
    // until that renewal has its answer.
    return false;
  } else if (auto access = services.ensure_hub_access(*root);
             !access && services.is_login_loss_error(access.error().message)) {
    lost = true;
  }
  if (!lost) return false;
  services.pause_running_sessions();
  services.emit_hub_locked();
  return true;
}

void auth_lifecycle_worker(const AuthLifecycleServices& services, AuthLifecycleSettings settings,
                           std::stop_token stop) {
  while (base::SystemClock::instance().sleep_for(settings.interval, stop)) {
    // A pass never ends the worker: every failure only ends that pass.
    try {
      static_cast<void>(auth_lifecycle_pass(services));
    } catch (...) {
    }
  }
}

}  // namespace zelqa::desktop
