// What the desktop's sign-in life-cycle worker asks of the accounts
// subsystem every few seconds: renew the session when due, tell a lost login
// from a passing failure, and pause the running conversations when the login
// is lost.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {

// Renews the stored hub session when its renewal time has passed. Fails with
// the texts of a signed-out or unreadable session, so that the worker learns
// of a lost login here first.
base::Result<void> refresh_if_due(const std::filesystem::path& account_root);

// True when the text's leading code (before the first ":") says that the
// login is lost: "FORBIDDEN", "UNAUTHORIZED", "INVITE_REQUIRED" or
// "AUTH_RENEWAL_REQUIRED". A text without ":" is no such error.
bool is_login_loss_error(std::string_view error_text);

// What the pause needs of the subsystems above this one, wired by the desktop.
struct PauseServices {
  // The running agent shell's address, or nothing while it does not run.
  std::function<std::optional<std::string>()> running_dsh_url;
  std::function<void()> remote_connector_stop;
};

// Pauses and saves the running conversations and answers the pause report
// ({"ok", "saved", "settled", "count"}); never fails. Pauses never overlap.
// A report that was ok stands for later pauses while the agent stays stopped.
nlohmann::json pause_running_sessions(const PauseServices& services);

}  // namespace zelqa::account
