// The start-up decision while no session can be read, and when a stored
// session cannot be written back: the marker, the nonce and the failures.
#include "account/login_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account_test_support.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "account/account_context.h"
#include "account/login_restart.h"
#include "account/recording_session_host.h"
#include "account/session_store.h"
#include "base/uuid.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using zelqa::testing::read_text;

using ::testing::Eq;
using testing::FailsWith;
using testing::Succeeds;
using std::chrono::milliseconds;

// The account home of the process and an empty in-memory credential store.
struct Home {
  Home() { os::set_credential_store(store); }
  ~Home() { os::set_credential_store(nullptr); }
  testing::TempDir dir;
  test::ScopedEnv env{{"ZELQA_ACCOUNT_HOME", dir.path().string()}};
  std::shared_ptr<os::MemoryCredentialStore> store = std::make_shared<os::MemoryCredentialStore>();
  AccountContext context;
  std::filesystem::path operator/(const char* rel) const { return dir / rel; }
  const std::filesystem::path& path() const { return dir.path(); }
};

records::Session stored_session(std::optional<std::string> nonce) {
  records::Session session;
  session.hub = "http://127.0.0.1:8080";
  session.token = "token";
  session.user = {"0f8fad5b-d9cb-469f-a165-70867728950e", "lin", "user", {}};
  session.refresh_token = "refresh";
  session.restart_nonce = std::move(nonce);
  session.session_epoch = base::new_uuid_text();
  return session;
}

// The marker holds exactly "password required on startup", replacing an
// earlier sign-out's text, and the restart nonce is gone afterwards.
TEST(RestoreLogin, WritesTheMarkerAndTakesTheNonce) {
  for (const bool earlier_marker : {false, true}) {
    SCOPED_TRACE(earlier_marker ? "after a sign-out" : "first start");
    Home home;
    if (earlier_marker) {
      std::filesystem::create_directories(home / "accounts");
      std::ofstream(home / "accounts/logged-out", std::ios::binary) << "logged out, and more text";
    }
    test::ScopedEnv env({{"ZELQA_LOGIN_RESTART", "0b4f3a9e-8f65-4a55-9b44-3c1f1c6d1e22"}});
    EXPECT_THAT(restore_login_at_startup(home.context, home.path()), Succeeds());
    const std::string marker = read_text(home / "accounts/logged-out");
    EXPECT_EQ(marker, "password required on startup");
    EXPECT_EQ(marker.size(), 28u);
    EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
  }
}

// A marker that cannot be written fails the start, and the nonce is removed
// all the same.
TEST(RestoreLogin, ReportsAMarkerThatCannotBeWritten) {
  Home home;
  std::filesystem::create_directories(home / "accounts/logged-out");
  test::ScopedEnv env({{"ZELQA_LOGIN_RESTART", "nonce"}});
  EXPECT_THAT(restore_login_at_startup(home.context, home.path()), FailsWith(Eq("无法锁定登录状态")));
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
}

// While another process holds the account store, the restore waits and then
// fails with the lock's text, writing nothing.
TEST(RestoreLogin, WaitsForTheAccountStoreLock) {
  Home home;
  test::LockHolderProcess holder(home.path());
  ASSERT_TRUE(holder.held());
  EXPECT_THAT(restore_login_at_startup(home.context, home.path(), {milliseconds(25), milliseconds(150)}),
              FailsWith(Eq("AUTH_TIMEOUT: 登录续期正在处理中，请稍后重试")));
  EXPECT_FALSE(std::filesystem::exists(home / "accounts/logged-out"));
}

// A matching restart nonce whose session cannot be written back without it
// fails the start with "无法完成登录" and writes no marker.
TEST(RestoreLogin, ReportsANonceThatCannotBeCleared) {
  Home home;
  const std::string nonce = base::new_uuid_text();
  ASSERT_THAT(store_hub_session(home.context, stored_session(nonce)), Succeeds());
  home.store->set_fail_writes(true);
  test::ScopedEnv env({{"ZELQA_LOGIN_RESTART", nonce}});
  EXPECT_THAT(restore_login_at_startup(home.context, home.path()), FailsWith(Eq("无法完成登录")));
  EXPECT_FALSE(std::filesystem::exists(home / "accounts/logged-out"));
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
}

// The restart nonce replaces an earlier one in the stored session and in the
// environment; with nothing stored, or a store that refuses the write, it
// fails and leaves the environment alone.
TEST(LoginRestart, PreparesAFreshNonce) {
  Home home;
  test::ScopedEnv env({{"ZELQA_LOGIN_RESTART", std::nullopt}});
  EXPECT_THAT(prepare_login_restart(home.context), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  ASSERT_THAT(store_hub_session(home.context, stored_session("0b4f3a9e-8f65-4a55-9b44-3c1f1c6d1e22")), Succeeds());
  ASSERT_THAT(prepare_login_restart(home.context), Succeeds());
  const auto nonce = os::get_env("ZELQA_LOGIN_RESTART");
  ASSERT_TRUE(nonce);
  EXPECT_NE(*nonce, "0b4f3a9e-8f65-4a55-9b44-3c1f1c6d1e22");
  const auto parsed = base::Uuid::parse(*nonce);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->to_string(), *nonce);
  EXPECT_EQ(must(read_hub_session(), "stored").restart_nonce, nonce);

  os::unset_env("ZELQA_LOGIN_RESTART");
  home.store->set_fail_writes(true);
  EXPECT_THAT(prepare_login_restart(home.context), FailsWith(Eq("无法完成登录")));
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
}

// The restart sets the intro switch before the lock is released, and asks the
// shell last.
TEST(LoginRestart, RestartOrder) {
  test::ScopedEnv env({{"ZELQA_SKIP_STARTUP_INTRO", std::nullopt}});
  test::RecordingSessionHost host;
  perform_login_restart(host);
  EXPECT_EQ(host.intro_at_release, "1");
  EXPECT_EQ(host.calls(), (std::vector<std::string>{"release_lock", "restart", "await_exit"}));
}

}  // namespace
}  // namespace zelqa::account
