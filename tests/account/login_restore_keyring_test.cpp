// The start-up decision with a real stored session: a restart after a
// sign-in takes the session up once, a session that resumes on reopening goes
// on while the configured hub is its own, and every other start asks for the
// password again without deleting the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account/access_check.h"
#include "account/account_home.h"
#include "account/current_profile.h"
#include "account/hub_client.h"
#include "account/login_restart.h"
#include "account/login_restore.h"
#include "account/session_store.h"
#include "account/account_context.h"
#include "account/store_login.h"
#include "account_test_support.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using zelqa::testing::read_text;

using nlohmann::json;
using testing::Succeeds;

constexpr const char* kLinId = "0f8fad5b-d9cb-469f-a165-70867728950e";

class LoginRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyring = testing::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error().message;
    keyring_ = std::move(*keyring);
    os::set_credential_store(nullptr);
    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    hub_->add_account({"lin", "secret", kLinId, "user", {}});
  }
  void TearDown() override { os::set_credential_store(nullptr); }

  void sign_in(bool resume_on_reopen) {
    auto reply = hub_auth_call(context_, hub_->address(), "login", std::nullopt, json{{"username", "lin"}, {"password", "secret"}});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_THAT(store_login(context_, hub_->address(), *reply, resume_on_reopen), Succeeds());
  }
  bool marked() const { return std::filesystem::exists(home_ / "accounts/logged-out"); }
  std::filesystem::path profile() const {
    return must(account_profile_dir(home_.path(), hub_->address(), kLinId), "a profile folder");
  }

  std::unique_ptr<testing::KeyringSession> keyring_;
  std::unique_ptr<peers::TestHub> hub_;
  testing::TempDir home_;
  test::ScopedEnv env_{{"ZELQA_ACCOUNT_HOME", home_.path().string()}, {"ZELQA_LOGIN_RESTART", std::nullopt}};
  AccountContext context_;
};

// The nonce of the restart takes the session up exactly once: the nonce is
// cleared and nothing else of the session changes; the same nonce again is a
// plain reopening, which asks for the password but keeps the session.
TEST_F(LoginRestoreTest, RestartNonceWorksOnce) {
  sign_in(false);
  ASSERT_THAT(prepare_login_restart(context_), Succeeds());
  const auto prepared = must(read_hub_session(), "session");
  const std::string nonce = *os::get_env("ZELQA_LOGIN_RESTART");
  EXPECT_EQ(prepared.restart_nonce, nonce);

  ASSERT_THAT(restore_login_at_startup(context_, home_.path()), Succeeds());
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
  EXPECT_FALSE(marked());
  auto resumed = must(read_hub_session(), "session goes on");
  EXPECT_EQ(resumed.restart_nonce, std::nullopt);
  resumed.restart_nonce = nonce;
  EXPECT_EQ(resumed, prepared);
  EXPECT_EQ(current_profile_dir(), profile());

  os::set_env("ZELQA_LOGIN_RESTART", nonce);
  ASSERT_THAT(restore_login_at_startup(context_, home_.path()), Succeeds());
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "password required on startup");
  EXPECT_EQ(current_profile_dir(), home_ / "accounts/locked");
  // The session itself stays stored.
  EXPECT_TRUE(must(must(hub_session_entry(), "entry").read(), "readable"));
}

// Which starts go on without a password, case by case.
TEST_F(LoginRestoreTest, StartsWithoutTheRestartNonce) {
  struct Case {
    const char* name;
    bool resume_on_reopen;
    std::optional<std::string> configured_hub;  // nothing: the hub signed in to
    std::optional<std::string> nonce;
    bool earlier_sign_out;
    bool goes_on;
  };
  const std::vector<Case> cases = {
      {"password sign-in reopened", false, std::nullopt, std::nullopt, false, false},
      {"other nonce", false, std::nullopt, "0b4f3a9e-8f65-4a55-9b44-3c1f1c6d1e22", false, false},
      {"resume on reopen", true, std::nullopt, std::nullopt, false, true},
      {"resume, other nonce", true, std::nullopt, "0b4f3a9e-8f65-4a55-9b44-3c1f1c6d1e22", false, true},
      {"resume, other hub", true, "http://127.0.0.1:9", std::nullopt, false, false},
      {"resume, invalid hub", true, "ftp://hub.invalid", std::nullopt, false, false},
      {"resume after sign-out", true, std::nullopt, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ / "accounts/logged-out");
    sign_in(c.resume_on_reopen);
    if (c.configured_hub) {
      std::ofstream(home_ / "accounts/hub.json", std::ios::trunc) << json{{"platformUrl", *c.configured_hub}}.dump();
    }
    if (c.earlier_sign_out) std::ofstream(home_ / "accounts/logged-out", std::ios::trunc) << "logged out";
    if (c.nonce) os::set_env("ZELQA_LOGIN_RESTART", *c.nonce);
    const auto before = must(must(hub_session_entry(), "entry").read(), "readable");

    ASSERT_THAT(restore_login_at_startup(context_, home_.path()), Succeeds());
    EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
    EXPECT_EQ(must(must(hub_session_entry(), "entry").read(), "readable"), before);
    if (c.goes_on) {
      EXPECT_FALSE(marked());
      EXPECT_EQ(current_profile_dir(), profile());
    } else {
      EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "password required on startup");
      EXPECT_EQ(current_profile_dir(), home_ / "accounts/locked");
    }
  }
}

}  // namespace
}  // namespace zelqa::account
