// The cross-process lock of the account store ("accounts/refresh.lock"),
// taken by every writer of the stored login. It is a file lock, so it
// excludes other threads of this process as well as other processes.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.h"
#include "os/lock_file.h"

namespace zelqa::account {

struct AccountStoreLockSettings {
  // How long a waiter sleeps between two attempts.
  std::chrono::milliseconds poll_interval{25};
  // How long a waiter keeps trying before it gives up.
  std::chrono::milliseconds give_up_after{std::chrono::seconds(15)};
};

// A held lock of the account store; dropping it releases the lock.
class AccountStoreLock {
 public:
  AccountStoreLock(AccountStoreLock&&) noexcept = default;
  AccountStoreLock& operator=(AccountStoreLock&&) noexcept = default;

 private:
  friend base::Result<AccountStoreLock> lock_account_store(const std::filesystem::path&,
                                                           const AccountStoreLockSettings&);
  explicit AccountStoreLock(os::LockFile file) : file_(std::move(file)) {}
  os::LockFile file_;
};

// Takes the lock of the account store under the account home, polling while
// someone else holds it; fails with "AUTH_TIMEOUT: …" when that lasts too long.
base::Result<AccountStoreLock> lock_account_store();
base::Result<AccountStoreLock> lock_account_store(const std::filesystem::path& account_home,
                                                  const AccountStoreLockSettings& settings = {});

}  // namespace zelqa::account
