#include "desktop/auth_lifecycle.h"

#include "account/lifecycle.h"
#include "base/clock.h"

namespace zelqa::desktop {

void auth_lifecycle_worker(account::AccountContext& context, account::SessionHost& host,
                           AuthLifecycleSettings settings, std::stop_token stop) {
  while (base::SystemClock::instance().sleep_for(settings.interval, stop)) {
    // A pass never ends the worker: every failure only ends that pass.
    try {
      static_cast<void>(account::watch_login(context, host));
    } catch (...) {
    }
  }
}

}  // namespace zelqa::desktop
