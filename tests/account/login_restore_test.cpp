// The start-up decision while no session can be read: every start writes the
// sign-out marker and takes the restart nonce out of the environment.
#include "account/login_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "account_test_support.h"
#include "os/environment.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::Succeeds;
using std::chrono::milliseconds;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The marker holds exactly "password required on startup", replacing an
// earlier sign-out's text, and the restart nonce is gone afterwards.
TEST(RestoreLogin, WritesTheMarkerAndTakesTheNonce) {
  for (const bool earlier_marker : {false, true}) {
    SCOPED_TRACE(earlier_marker ? "after a sign-out" : "first start");
    testing::TempDir home;
    if (earlier_marker) {
      std::filesystem::create_directories(home / "accounts");
      std::ofstream(home / "accounts/logged-out", std::ios::binary) << "logged out, and more text";
    }
    test::ScopedEnv env({{"ZELQA_LOGIN_RESTART", "0b4f3a9e-8f65-4a55-9b44-3c1f1c6d1e22"}});
    EXPECT_THAT(restore_login_at_startup(home.path()), Succeeds());
    const std::string marker = read_file(home / "accounts/logged-out");
    EXPECT_EQ(marker, "password required on startup");
    EXPECT_EQ(marker.size(), 28u);
    EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
  }
}

// A marker that cannot be written fails the start, and the nonce is removed
// all the same.
TEST(RestoreLogin, ReportsAMarkerThatCannotBeWritten) {
  testing::TempDir home;
  std::filesystem::create_directories(home / "accounts/logged-out");
  test::ScopedEnv env({{"ZELQA_LOGIN_RESTART", "nonce"}});
  EXPECT_THAT(restore_login_at_startup(home.path()), FailsWith(Eq("无法锁定登录状态")));
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
}

// While another process holds the account store, the restore waits and then
// fails with the lock's text, writing nothing.
TEST(RestoreLogin, WaitsForTheAccountStoreLock) {
  testing::TempDir home;
  test::LockHolderProcess holder(home.path());
  ASSERT_TRUE(holder.held());
  EXPECT_THAT(restore_login_at_startup(home.path(), {milliseconds(25), milliseconds(150)}),
              FailsWith(Eq("AUTH_TIMEOUT: 登录续期正在处理中，请稍后重试")));
  EXPECT_FALSE(std::filesystem::exists(home / "accounts/logged-out"));
}

}  // namespace
}  // namespace zelqa::account
