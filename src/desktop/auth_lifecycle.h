// The sign-in life-cycle worker: every few seconds it watches over the login
// (account::watch_login: renewal when due, the access check); a lost login
// pauses the running conversations and tells the page ("hub-locked").
#pragma once

#include <chrono>
#include <stop_token>

#include "account/account_context.h"
#include "account/session_host.h"

namespace zelqa::desktop {

struct AuthLifecycleSettings {
  std::chrono::milliseconds interval{5000};
};

// Thread body: waits an interval, runs a watch, for ever (until `stop`, which
// the desktop never requests). A watch that throws ends only that pass.
void auth_lifecycle_worker(account::AccountContext& context, account::SessionHost& host,
                           AuthLifecycleSettings settings = {}, std::stop_token stop = {});

}  // namespace zelqa::desktop
