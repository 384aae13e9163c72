// The program never switches accounts inside a running process: after every
// sign-in and sign-out it starts itself again. The sign-in leaves a one-time
// restart nonce in the stored session and in the environment, by which the
// new process knows to take the new session up.
#pragma once

#include <functional>

#include "base/result.h"

namespace zelqa::account {

// Stores a fresh restart nonce (random version-4 UUID) in the stored session
// and sets ZELQA_LOGIN_RESTART to it, under both locks of the stored login.
base::Result<void> prepare_login_restart();

// What the restart needs of the window shell and the start-up, wired by the
// desktop.
struct RestartHooks {
  // Gives up the single-instance lock so that the new process can take it.
  std::function<void()> release_instance_lock;
  // Asks the window shell to restart the application.
  std::function<void()> restart;
  // Blocks the calling thread until the process ends; empty in tests, where
  // the command then answers once the restart was asked for.
  std::function<void()> await_exit;
};

// Sets ZELQA_SKIP_STARTUP_INTRO to "1", releases the single-instance lock and
// asks for the restart, in that order.
void perform_login_restart(const RestartHooks& hooks);

}  // namespace zelqa::account
