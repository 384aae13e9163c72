// The sign-in life-cycle worker: every few seconds it renews the hub session
// when due and checks that the login still holds; a lost login pauses the
// running conversations and tells the page ("hub-locked").
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::desktop {

struct AuthLifecycleSettings {
  std::chrono::milliseconds interval{5000};
};

// The accounts subsystem's checks and the worker's two reactions.
struct AuthLifecycleServices {
  // The account root of the registered application state; nothing before
  // the state is registered (the pass is skipped).
  std::function<std::optional<std::filesystem::path>()> account_root;
  std::function<base::Result<void>(const std::filesystem::path&)> refresh_if_due;
  std::function<bool()> cached_session_current;
  // The access check with the empty authorization.
  std::function<base::Result<records::User>(const std::filesystem::path&)> ensure_hub_access;
  std::function<bool(std::string_view)> is_login_loss_error;
  // Its report is not looked at.
  std::function<void()> pause_running_sessions;
  std::function<void()> emit_hub_locked;
};

// One pass after the wait. True when it found the login lost (and paused and
// told the page).
bool auth_lifecycle_pass(const AuthLifecycleServices& services);

// Thread body: waits an interval, runs a pass, for ever (until `stop`, which
// the desktop never requests).
void auth_lifecycle_worker(const AuthLifecycleServices& services, AuthLifecycleSettings settings = {},
                           std::stop_token stop = {});

}  // namespace zelqa::desktop
