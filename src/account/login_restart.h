// The program never switches accounts inside a running process: after every
// sign-in and sign-out it starts itself again. The sign-in leaves a one-time
// restart nonce in the stored session and in the environment, by which the
// new process knows to take the new session up.
#pragma once

#include "base/result.h"

namespace zelqa::account {

class AccountContext;
class SessionHost;

// Stores a fresh restart nonce (random version-4 UUID) in the stored session
// and sets ZELQA_LOGIN_RESTART to it, under both locks of the stored login.
base::Result<void> prepare_login_restart(AccountContext& context);

// Sets ZELQA_SKIP_STARTUP_INTRO to "1", releases the single-instance lock,
// asks for the restart and waits for the end, in that order.
void perform_login_restart(SessionHost& host);

}  // namespace zelqa::account
