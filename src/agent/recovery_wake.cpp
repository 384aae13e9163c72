#include "agent/recovery_wake.h"

namespace zelqa::agent {

void recovery_wake_thread(app::WakeReceiver receiver, shell::WindowShell& shell) {
  static_cast<void>(shell);
  for (;;) receiver.channel->receive();
}

}  // namespace zelqa::agent
