// The sign-in gate's commands against the test hub and a real Secret Service:
// the password sign-in with its restart, the sign-out, the status answer and
// the remembered login. The window shell's part (dialog, lock, restart) is
// recorded through the injected hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account/access_check.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/hub_commands.h"
#include "account/renewal.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "account_test_support.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/secret_service_store.h"
#include "base/uuid.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using zelqa::testing::read_text;

using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::StartsWith;
using nlohmann::json;
using testing::FailsWith;
using testing::Succeeds;

constexpr const char* kLinId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The Secret Service, except that writes of one service fail.
class FailingWrites final : public os::CredentialStore {
 public:
  FailingWrites(std::shared_ptr<os::CredentialStore> inner, std::string service)
      : inner_(std::move(inner)), service_(std::move(service)) {}
  base::Result<std::optional<std::string>> read(std::string_view s, std::string_view u) override {
    return inner_->read(s, u);
  }
  base::Result<void> write(std::string_view s, std::string_view u, std::string_view secret) override {
    if (s == service_) return base::fail("write refused");
    return inner_->write(s, u, secret);
  }
  base::Result<void> remove(std::string_view s, std::string_view u) override { return inner_->remove(s, u); }

 private:
  std::shared_ptr<os::CredentialStore> inner_;
  std::string service_;
};

class HubCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto keyring = testing::KeyringSession::start();
    ASSERT_TRUE(keyring) << keyring.error().message;
    keyring_ = std::move(*keyring);
    os::set_credential_store(nullptr);
    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    hub_->add_account({"lin", "secret", kLinId, "user", {"qa"}});
    reset_pause_memory();
    reset_renewal_memory();
    clear_access_check_cache();
    set_hub_auth_settings({.timeout = std::chrono::milliseconds(3000)});
  }
  void TearDown() override {
    os::set_credential_store(nullptr);
    reset_pause_memory();
    set_hub_auth_settings({});
  }

  // Every hook records its call; the restart also records the environment
  // the new process would inherit.
  HubCommandServices services() {
    HubCommandServices s;
    s.account_root = [this] { return root_; };
    s.pause.remote_connector_stop = [this] { calls_.push_back("remote"); };
    s.pause.stop_company_llm = [this] { calls_.push_back("llm"); };
    s.pause.stop_education = [this] { calls_.push_back("education"); };
    s.pause.dsh_shutdown = [this] { calls_.push_back("dsh"); };
    s.pause.close_dsh_view = [this] { calls_.push_back("view"); };
    s.pause.qa_cancel_all = [this] {
      calls_.push_back("qa_cancel");
      return true;
    };
    s.pause.qa_clear_stop_flag = [this] { calls_.push_back("qa_clear"); };
    s.confirm = [this](std::string_view, std::string_view) {
      calls_.push_back("confirm");
      return confirm_answer_;
    };
    s.revoke_previous_recovery = [this] { calls_.push_back("revoke"); };
    s.restart.release_instance_lock = [this] {
      calls_.push_back("release_lock");
      intro_at_release_ = os::get_env("ZELQA_SKIP_STARTUP_INTRO");
    };
    s.restart.restart = [this] {
      calls_.push_back("restart");
      nonce_at_restart_ = os::get_env("ZELQA_LOGIN_RESTART");
    };
    return s;
  }

  void sign_in_directly(bool resume_on_reopen = false) {
    auto reply = hub_auth_call(hub_->address(), "login", std::nullopt, json{{"username", "lin"}, {"password", "secret"}});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_THAT(store_login(hub_->address(), *reply, resume_on_reopen), Succeeds());
    const auto session = must(read_hub_session(), "the session reads back");
    root_ = must(account_profile_dir(home_.path(), session.hub, session.user.id), "a profile folder");
  }

  std::optional<std::string> raw_session() {
    return must(must(hub_session_entry(), "entry").read(), "readable");
  }

  std::unique_ptr<testing::KeyringSession> keyring_;
  std::unique_ptr<peers::TestHub> hub_;
  testing::TempDir home_;
  test::ScopedEnv env_{{"ZELQA_ACCOUNT_HOME", home_.path().string()},
                       {"ZELQA_LOGIN_RESTART", std::nullopt},
                       {"ZELQA_SKIP_STARTUP_INTRO", std::nullopt}};
  std::optional<std::filesystem::path> root_;
  std::vector<std::string> calls_;
  bool confirm_answer_ = true;
  std::optional<std::string> intro_at_release_;
  std::optional<std::string> nonce_at_restart_;
};

// A sign-in stores the session with a fresh restart nonce, keeps or forgets
// the remembered login as asked, stops the services and restarts with the
// intro skipped, the nonce in the environment and the lock released first.
TEST_F(HubCommandsTest, SignInStoresTheSessionAndRestarts) {
  for (const bool remember : {true, false}) {
    SCOPED_TRACE(remember ? "remember" : "forget");
    calls_.clear();
    ASSERT_THAT(save_remembered_login("old", "old-password", true), Succeeds());
    os::unset_env("ZELQA_SKIP_STARTUP_INTRO");
    EXPECT_THAT(hub_login(services(), hub_->address() + "/", "  lin ", "secret", remember), Succeeds());

    const auto session = must(read_hub_session(), "signed in");
    EXPECT_EQ(session.user.id, kLinId);
    EXPECT_EQ(session.hub, hub_->address());
    EXPECT_FALSE(session.resume_on_reopen);
    ASSERT_TRUE(session.restart_nonce);
    EXPECT_EQ(session.restart_nonce->size(), 36u);
    EXPECT_TRUE(base::Uuid::parse(*session.restart_nonce));
    EXPECT_EQ(nonce_at_restart_, session.restart_nonce);
    EXPECT_EQ(intro_at_release_, "1");
    EXPECT_THAT(calls_, ElementsAre("remote", "qa_cancel", "llm", "education", "dsh", "view", "qa_clear", "remote",
                                    "llm", "education", "dsh", "revoke", "release_lock", "restart"));
    EXPECT_EQ(hub_->requests_to("/api/auth/login").back().json()["username"], "lin");

    const auto remembered = must(read_remembered_login(), "readable");
    if (remember) {
      ASSERT_TRUE(remembered);
      EXPECT_EQ(remembered->username, "lin");
      EXPECT_EQ(remembered->password, "secret");
      // Answered as stored: the record's order, user name first.
      EXPECT_EQ(must(hub_remembered_login(), "answer").dump(), R"({"username":"lin","password":"secret"})");
    } else {
      EXPECT_FALSE(remembered);
      EXPECT_EQ(must(hub_remembered_login(), "answer"), nlohmann::ordered_json(nullptr));
    }
    reset_pause_memory();
  }
}

// When the remembered login cannot be saved after the hub accepted the
// sign-in, the machine is signed out again (marker, session deleted, hub
// told) and nothing restarts.
TEST_F(HubCommandsTest, FailedRememberUndoesTheSignIn) {
  os::set_credential_store(
      std::make_shared<FailingWrites>(os::make_secret_service_store(), std::string(kRememberedLoginService)));
  EXPECT_THAT(hub_login(services(), hub_->address(), "lin", "secret", true),
              FailsWith(Eq("无法安全保存账号和密码")));
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "logged out");
  EXPECT_EQ(raw_session(), std::nullopt);
  EXPECT_EQ(hub_->count("/api/auth/logout"), 1u);
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "restart"), 0);
}

// Refusals before the hub accepted leave the stored session as it was and
// restart nothing.
TEST_F(HubCommandsTest, RefusedSignInsChangeNothing) {
  struct Case {
    const char* name;
    std::string user, password;
    bool service_on;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"blank user", "   ", "secret", true, "请输入用户名和密码"},
      {"empty password", "lin", "", true, "请输入用户名和密码"},
      {"wrong password", "lin", "wrong", true, "UNAUTHORIZED: "},
      {"service off", "lin", "secret", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls_.clear();
    hub_->set_auth_enabled(c.service_on);
    const auto result = hub_login(services(), hub_->address(), c.user, c.password, true);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, StartsWith(c.error_prefix));
    EXPECT_EQ(raw_session(), std::nullopt);
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "restart"), 0);
  }
  // A password of spaces is sent unchanged.
  hub_->set_auth_enabled(true);
  hub_->clear_requests();
  EXPECT_FALSE(hub_login(services(), hub_->address(), "lin", "  ", false));
  EXPECT_EQ(hub_->requests_to("/api/auth/login").at(0).json()["password"], "  ");
}

// A pause the agent did not confirm refuses the sign-in and stops nothing.
TEST_F(HubCommandsTest, UnconfirmedPauseRefusesTheSignIn) {
  auto s = services();
  s.pause.running_dsh_url = [] { return std::optional<std::string>("http://127.0.0.1:4100"); };
  s.pause.recovery_request = [](const std::string&, std::string_view) -> base::Result<json> {
    return json{{"ok", "true"}};
  };
  EXPECT_THAT(hub_login(s, hub_->address(), "lin", "secret", false), FailsWith(Eq("对话保存尚未确认，请稍后再登录")));
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "dsh"), 0);
  EXPECT_EQ(hub_->count("/api/auth/login"), 0u);
}

// A sign-out with nothing running asks nothing, writes the marker, deletes the
// session, tells the hub with the old token and restarts.
TEST_F(HubCommandsTest, SignOutEndsTheSessionAndRestarts) {
  sign_in_directly();
  const std::string token = must(read_hub_session(), "session").token;
  EXPECT_THAT(hub_logout(services()), Succeeds());
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "logged out");
  EXPECT_EQ(raw_session(), std::nullopt);
  const auto logout = hub_->requests_to("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(logout[0].json(), json::object());
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "confirm"), 0);
  EXPECT_EQ(intro_at_release_, "1");
  EXPECT_EQ(nonce_at_restart_, std::nullopt);
  // The stop flag of the cloud questions stays set after the pause's own clear.
  EXPECT_EQ(calls_.back(), "restart");
  EXPECT_THAT(std::vector(calls_.end() - 9, calls_.end()),
              ElementsAre("remote", "revoke", "qa_cancel", "llm", "education", "dsh", "view", "release_lock",
                          "restart"));
}

// A declined confirmation signs nobody out; a sign-out with nothing stored, or
// with a hub that is gone, still succeeds.
TEST_F(HubCommandsTest, SignOutDeclinedOrWithoutSessionOrNetwork) {
  sign_in_directly();
  auto s = services();
  s.pause.qa_any_running = [] { return true; };
  confirm_answer_ = false;
  EXPECT_THAT(hub_logout(s), FailsWith(Eq("已取消退出")));
  EXPECT_TRUE(raw_session());
  EXPECT_FALSE(std::filesystem::exists(home_ / "accounts/logged-out"));

  hub_.reset();  // the network is gone
  EXPECT_THAT(hub_logout(services()), Succeeds());
  EXPECT_EQ(raw_session(), std::nullopt);
  EXPECT_THAT(hub_logout(services()), Succeeds());
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "logged out");
}

// The status answer: signed in with the hub's user; the not-signed-in form for
// another hub (with the pause), for a sign-out, and for a hub out of reach.
TEST_F(HubCommandsTest, StatusForms) {
  sign_in_directly();
  const nlohmann::ordered_json answer = hub_status(services());
  // A run-time value, members in ascending order, holding the user record in
  // the record's own order.
  EXPECT_EQ(answer.dump(), R"({"authenticated":true,"hub":")" + hub_->address() +
                               R"(","inviteBound":false,"inviteRequired":false,"localAccess":false,)"
                               R"("state":"authenticated","user":{"id":")" + std::string(kLinId) +
                               R"(","username":"lin","role":"user","authorizations":)" +
                               answer["user"]["authorizations"].dump() + "}}");
  json status = answer;
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["state"], "authenticated");
  EXPECT_EQ(status["localAccess"], false);
  EXPECT_EQ(status["inviteRequired"], false);
  EXPECT_EQ(status["inviteBound"], false);
  EXPECT_EQ(status["hub"], hub_->address());
  EXPECT_EQ(status["user"]["id"], kLinId);
  EXPECT_FALSE(status.contains("error"));

  // "accounts/hub.json" names another hub.
  std::ofstream(home_ / "accounts/hub.json", std::ios::trunc) << R"({"platformUrl":"http://127.0.0.1:9"})";
  clear_access_check_cache();
  const json switched = hub_status_report(*root_);
  EXPECT_EQ(switched["error"], "UNAUTHORIZED: 账号已切换，请重新登录");
  EXPECT_EQ(switched["errorCode"], "auth_session_expired");
  EXPECT_EQ(switched["state"], "reauth_required");
  EXPECT_EQ(switched["hub"], "http://127.0.0.1:9");
  EXPECT_FALSE(switched.contains("user"));
  status = hub_status(services());
  EXPECT_EQ(status["error"], "登录状态已失效，对话已暂停，当前记录已保存。请重新登录后继续。");
  EXPECT_EQ(status["pauseReport"]["ok"], true);

  // Back on the right hub, but signed out on this machine.
  std::ofstream(home_ / "accounts/hub.json", std::ios::trunc) << json{{"platformUrl", hub_->address()}}.dump();
  std::ofstream(home_ / "accounts/logged-out") << "logged out";
  clear_access_check_cache();
  status = hub_status_report(*root_);
  EXPECT_EQ(status["error"], "UNAUTHORIZED: 已退出，请重新登录");
  EXPECT_EQ(status["state"], "reauth_required");
  std::filesystem::remove(home_ / "accounts/logged-out");

  // The hub is gone: unavailable, and no pause.
  hub_.reset();
  clear_access_check_cache();
  calls_.clear();
  status = hub_status(services());
  EXPECT_EQ(status["state"], "unavailable");
  EXPECT_EQ(status["errorCode"], "auth_network_error");
  EXPECT_FALSE(status.contains("pauseReport"));
  EXPECT_TRUE(calls_.empty());
}

// The commands are registered under their catalogue names.
TEST_F(HubCommandsTest, RegistersTheFiveCommands) {
  command::CommandTable table;
  register_commands(table, std::make_shared<const HubCommandServices>(services()));
  for (const char* name : {"hub_status", "hub_login", "hub_logout", "hub_remembered_login", "hub_forget_login"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(table.has_entry(name));
  }
}

}  // namespace
}  // namespace zelqa::account
