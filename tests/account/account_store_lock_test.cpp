// The lock of the account store: a waiter polls, gets the lock once the
// holder lets go, and gives up after the configured time.
#include "account/account_store_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account_test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::Succeeds;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kTimeout = "AUTH_TIMEOUT: 登录续期正在处理中，请稍后重试";

// The second process gets the lock soon after the first lets go, long before
// it would give up.
TEST(AccountStoreLock, SecondProcessGetsTheLockWhenTheFirstLetsGo) {
  testing::TempDir home;
  test::LockHolderProcess holder(home.path(), milliseconds(300));
  ASSERT_TRUE(holder.held());
  const auto start = Clock::now();
  const auto lock = lock_account_store(home.path(), {milliseconds(25), milliseconds(10000)});
  const auto waited = Clock::now() - start;
  EXPECT_THAT(lock, Succeeds());
  // Got, so before it would have given up.
  EXPECT_GE(waited, milliseconds(200));
}

// A waiter looks again only after each poll interval: with a long interval
// it cannot get the lock before the second look, however early it is freed.
TEST(AccountStoreLock, WaiterLooksAgainOnlyAfterThePollInterval) {
  testing::TempDir home;
  test::LockHolderProcess holder(home.path(), milliseconds(50));
  ASSERT_TRUE(holder.held());
  const auto start = Clock::now();
  const auto lock = lock_account_store(home.path(), {milliseconds(600), milliseconds(10000)});
  const auto waited = Clock::now() - start;
  EXPECT_THAT(lock, Succeeds());
  EXPECT_GE(waited, milliseconds(600));
}

// Held past the time-out, the waiter gives up with the AUTH_TIMEOUT text, and
// gets the lock once the holder is gone.
TEST(AccountStoreLock, GivesUpAfterTheTimeOut) {
  testing::TempDir home;
  test::LockHolderProcess holder(home.path());
  ASSERT_TRUE(holder.held());
  const auto start = Clock::now();
  EXPECT_THAT(lock_account_store(home.path(), {milliseconds(25), milliseconds(250)}),
              FailsWith(Eq(kTimeout)));
  const auto waited = Clock::now() - start;
  // The holder never lets go: answering at all is giving up.
  EXPECT_GE(waited, milliseconds(250));
  holder.release();
  EXPECT_THAT(lock_account_store(home.path(), {milliseconds(25), milliseconds(250)}), Succeeds());
}

// Within one process the lock excludes a second taker too, until dropped.
TEST(AccountStoreLock, ExcludesASecondTakerInTheSameProcess) {
  testing::TempDir home;
  std::optional<AccountStoreLock> first = must(lock_account_store(home.path()), "free lock");
  EXPECT_THAT(lock_account_store(home.path(), {milliseconds(25), milliseconds(100)}),
              FailsWith(Eq(kTimeout)));
  first.reset();
  EXPECT_THAT(lock_account_store(home.path(), {milliseconds(25), milliseconds(100)}), Succeeds());
  EXPECT_TRUE(std::filesystem::is_regular_file(home / "accounts/refresh.lock"));
}

// When the folder or the lock file cannot be made, the lock cannot be opened.
TEST(AccountStoreLock, ReportsALockThatCannotBeOpened) {
  testing::TempDir dir;
  std::ofstream(dir / "file-home") << "not a folder";
  EXPECT_THAT(lock_account_store(dir / "file-home"), FailsWith(Eq("AUTH_LOCAL_ERROR: 无法打开登录锁")));
  std::filesystem::create_directories(dir / "home/accounts/refresh.lock");
  EXPECT_THAT(lock_account_store(dir / "home"), FailsWith(Eq("AUTH_LOCAL_ERROR: 无法打开登录锁")));
}

}  // namespace
}  // namespace zelqa::account
