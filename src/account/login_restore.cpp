/*
 * Decides at start-up whether the stored login goes on. restore_login_at_startup takes the nonce,
 * then both locks, and lets the session continue either for a matching nonce, which
 * resume_after_restart spends, or for a resumable session of the configured hub. In the remaining
 * cases, an unreadable session among them, require_new_sign_in writes the marker.
 */
#include "account/login_restore.h"

#include <fstream>
#include <string_view>
#include <system_error>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_address.h"
#include "account/session_store.h"
#include "base/utf8.h"
#include "os/environment.h"

namespace zelqa::account {
namespace {

constexpr std::string_view kPasswordRequired = "password required on startup";

// The marker that makes a plain reopening ask for the password again.
base::Result<void> require_new_sign_in(AccountContext& context, const std::filesystem::path& account_home) {
  const auto folder = account_home / "accounts";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail("无法初始化登录状态");
  std::ofstream marker(folder / "logged-out", std::ios::binary | std::ios::trunc);
  marker.write(kPasswordRequired.data(), static_cast<std::streamsize>(kPasswordRequired.size()));
  // Closed before the check, so that an error while flushing also counts as a failed marker.
  marker.close();
  if (!marker) return base::fail("无法锁定登录状态");
  context.session_changed();
  return base::ok();
}

// The restart of a sign-in: the nonce is spent by writing the session back
// without it.
base::Result<void> resume_after_restart(AccountContext& context, records::Session session) {
  session.restart_nonce.reset();
  TRY(hub_session_entry());
  if (!store_hub_session(context, session)) return base::fail("无法完成登录");
  return base::ok();
}

bool resumes_on_reopen(const std::filesystem::path& account_home, const records::Session& session) {
  if (!session.resume_on_reopen) return false;
  // A configured address that fails validation matches no session, so the user has to sign in
  // again.
  const auto configured = validate_service_address(read_hub_config(account_home));
  return configured && *configured == session.hub;
}

}  // namespace

base::Result<void> restore_login_at_startup(AccountContext& context) {
  return restore_login_at_startup(context, account_home_dir());
}

base::Result<void> restore_login_at_startup(AccountContext& context, const std::filesystem::path& account_home,
                                            const AccountStoreLockSettings& lock_settings) {
  // Taken and removed before anything can fail, so that no child process
  // inherits the nonce whatever happens next.
  std::optional<std::string> nonce = os::take_env("ZELQA_LOGIN_RESTART");
  if (nonce && !base::is_valid_utf8(*nonce)) nonce.reset();

  TRY_ASSIGN(const auto file_lock, lock_account_store(account_home, lock_settings));
  // The file lock comes before the login-store lock, as in a renewal; with the order reversed, the
  // two could wait for each other.
  TRY_ASSIGN(const auto store_lock, lock_login_store(context));

  auto session = read_hub_session();
  if (session) {
    // Both nonces must be present, so two absent ones are no match. A mismatch is not final
    // either: the session may still go on by its resume flag below.
    if (nonce && session->restart_nonce && *session->restart_nonce == *nonce) {
      return resume_after_restart(context, std::move(*session));
    }
    if (resumes_on_reopen(account_home, *session)) {
      context.session_changed();
      return base::ok();
    }
  }
  return require_new_sign_in(context, account_home);
}

}  // namespace zelqa::account
