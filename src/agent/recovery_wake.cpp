/*
 * Empties the wake-up channel without acting on its messages, and offers other code a send that
 * ignores a full channel.
 */
#include "agent/recovery_wake.h"

namespace zelqa::agent {

void recovery_wake_thread(app::WakeReceiver receiver, shell::WindowShell& shell) {
  static_cast<void>(shell);
  for (;;) receiver.channel->receive();
}

void wake_recovery() {
  if (const auto sender = app::recovery_wake_sender()) static_cast<void>(sender->try_send());
}

}  // namespace zelqa::agent
