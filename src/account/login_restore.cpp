#include "account/login_restore.h"

#include <fstream>
#include <string_view>
#include <system_error>

#include "account/account_home.h"
#include "os/environment.h"

namespace zelqa::account {
namespace {

constexpr std::string_view kPasswordRequired = "password required on startup";

// The marker that makes a plain reopening ask for the password again.
base::Result<void> require_new_sign_in(const std::filesystem::path& account_home) {
  const auto folder = account_home / "accounts";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail("无法初始化登录状态");
  std::ofstream marker(folder / "logged-out", std::ios::binary | std::ios::trunc);
  marker.write(kPasswordRequired.data(), static_cast<std::streamsize>(kPasswordRequired.size()));
  marker.close();
  if (!marker) return base::fail("无法锁定登录状态");
  return base::ok();
}

}  // namespace

base::Result<void> restore_login_at_startup() {
  return restore_login_at_startup(account_home_dir());
}

base::Result<void> restore_login_at_startup(const std::filesystem::path& account_home,
                                            const AccountStoreLockSettings& lock_settings) {
  TRY_ASSIGN(const auto lock, lock_account_store(account_home, lock_settings));
  // Removed in every case, so that no child process inherits the nonce.
  [[maybe_unused]] const auto restart_nonce = os::take_env("ZELQA_LOGIN_RESTART");
  // The stored session is read here once the session store is wired in: a
  // nonce equal to its `restart_nonce`, or `resume_on_reopen` with the
  // configured hub, lets it go on. Until then nobody is ever signed in, so
  // every start asks for a new sign-in.
  return require_new_sign_in(account_home);
}

}  // namespace zelqa::account
