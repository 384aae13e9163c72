// The decision at every desktop start whether the stored hub session goes on
// or the user must sign in again.
#pragma once

#include <filesystem>

#include "account/account_store_lock.h"
#include "base/result.h"

namespace zelqa::account {

// Takes and removes ZELQA_LOGIN_RESTART, and writes the sign-out marker
// "accounts/logged-out" unless a stored session goes on. Runs under the lock
// of the account store.
base::Result<void> restore_login_at_startup();
base::Result<void> restore_login_at_startup(const std::filesystem::path& account_home,
                                            const AccountStoreLockSettings& lock_settings = {});

}  // namespace zelqa::account
