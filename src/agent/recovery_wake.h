// The watcher that resumes the agent's interrupted work after a restart or a
// new sign-in. The main window's focus wakes it early through the one-place
// wake-up channel.
#pragma once

#include "app/wake_channel.h"
#include "shell/window_shell.h"

namespace zelqa::agent {

// Thread body; runs until the process ends. Nothing of the agent runs yet, so
// there is no interrupted work to look for: it only takes the wake-up
// messages, so the channel's place is free for the next one.
[[noreturn]] void recovery_wake_thread(app::WakeReceiver receiver, shell::WindowShell& shell);

// Wakes the recovery watcher through the process's wake-up channel; does
// nothing before start-up has set the channel up.
void wake_recovery();

}  // namespace zelqa::agent
