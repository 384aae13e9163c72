// The paths set-up of the desktop start: the data home, the login state of
// this start and the current account's folders.
#pragma once

#include "account/account_context.h"
#include "app/paths.h"
#include "base/result.h"

namespace zelqa::desktop {

// Finds the data home (the profile folder from the password database when
// no home variable is set), fixes it as the account home, restores or drops
// the stored login, and derives and creates the account's folders.
base::Result<app::AppPaths> resolve_app_paths(account::AccountContext& account);

}  // namespace zelqa::desktop
