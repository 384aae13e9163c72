// The decision at every desktop start whether the stored hub session goes on
// or the user must sign in again.
#pragma once

#include <filesystem>

#include "account/account_store_lock.h"
#include "base/result.h"

namespace zelqa::account {

// Takes and removes ZELQA_LOGIN_RESTART. The stored session goes on when the
// nonce equals its `restart_nonce` (which is then cleared, so it works once),
// or when it asks to be resumed on reopening and still belongs to the
// configured hub; otherwise the sign-out marker "accounts/logged-out" is
// written. The stored session itself is never deleted here. Runs under the
// account-store lock and the login-store lock. The session is the one of the
// process's account home, which `account_home` must be.
class AccountContext;

base::Result<void> restore_login_at_startup(AccountContext& context);
base::Result<void> restore_login_at_startup(AccountContext& context, const std::filesystem::path& account_home,
                                            const AccountStoreLockSettings& lock_settings = {});

}  // namespace zelqa::account
