/*
 * Turns a non-blocking file lock into a bounded wait: the lock file is opened once and tried
 * repeatedly, and on success it moves into the returned object, which holds the lock.
 */
#include "account/account_store_lock.h"

#include <system_error>
#include <thread>

#include "account/account_home.h"
#include "base/thread_role.h"

namespace zelqa::account {

base::Result<AccountStoreLock> lock_account_store() {
  return lock_account_store(account_home_dir());
}

base::Result<AccountStoreLock> lock_account_store(const std::filesystem::path& account_home,
                                                  const AccountStoreLockSettings& settings) {
  // The loop below may sleep for up to 15 s by default, which would freeze a window.
  base::assert_not_window_thread();
  const auto folder = account_home / "accounts";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail("AUTH_LOCAL_ERROR: 无法打开登录锁");
  auto file = os::LockFile::open(folder / "refresh.lock");
  if (!file) return base::fail("AUTH_LOCAL_ERROR: 无法打开登录锁");

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto attempt = file->try_lock();
    if (!attempt) return base::fail("AUTH_LOCAL_ERROR: 无法锁定登录存储");
    if (*attempt == os::LockFile::Attempt::taken) return AccountStoreLock(std::move(*file));
    // Poll instead of blocking in the system, so the wait stays bounded.
    if (std::chrono::steady_clock::now() - start >= settings.give_up_after) {
      return base::fail("AUTH_TIMEOUT: 登录续期正在处理中，请稍后重试");
    }
    // Each round tries before it looks at the time, so a zero limit still gets one attempt.
    std::this_thread::sleep_for(settings.poll_interval);
  }
}

}  // namespace zelqa::account
