// The sign-in gate's commands against the test hub and a real Secret Service:
// the password sign-in with its restart, the sign-out, the status answer and
// the remembered login. The window shell's part (dialog, lock, restart) is
// recorded by the test's session host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/hub_commands.h"
#include "account/recording_session_host.h"
#include "account/renewal.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "account_test_support.h"
#include "base/uuid.h"
#include "command/command_shapes.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/secret_service_store.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/page_type_match.h"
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
  }
  void TearDown() override { os::set_credential_store(nullptr); }

  void sign_in_directly(bool resume_on_reopen = false) {
    auto reply = hub_auth_call(*context_, hub_->address(), "login", std::nullopt,
                               json{{"username", "lin"}, {"password", "secret"}});
    ASSERT_TRUE(reply) << reply.error().message;
    ASSERT_THAT(store_login(*context_, hub_->address(), *reply, resume_on_reopen), Succeeds());
    host_->root = root_ = must(account_profile_dir(home_.path(), hub_->address(), kLinId), "a profile folder");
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
  std::shared_ptr<AccountContext> context_ =
      std::make_shared<AccountContext>(nullptr, AccountSettings{});
  std::shared_ptr<test::RecordingSessionHost> host_ = std::make_shared<test::RecordingSessionHost>();
};

// A sign-in stores the session with a fresh restart nonce, keeps or forgets
// the remembered login as asked, stops the services and restarts with the
// intro skipped, the nonce in the environment and the lock released first.
TEST_F(HubCommandsTest, SignInStoresTheSessionAndRestarts) {
  for (const bool remember : {true, false}) {
    SCOPED_TRACE(remember ? "remember" : "forget");
    // A new context per case, as each sign-in is followed by a new process.
    context_ = std::make_shared<AccountContext>(nullptr, context_->settings());
    host_->clear();
    ASSERT_THAT(save_remembered_login("old", "old-password", true), Succeeds());
    os::unset_env("ZELQA_SKIP_STARTUP_INTRO");
    EXPECT_THAT(hub_login(*context_, *host_, hub_->address() + "/", "  lin ", "secret", remember), Succeeds());

    const auto session = must(read_hub_session(), "signed in");
    EXPECT_EQ(session.user.id, kLinId);
    EXPECT_EQ(session.hub, hub_->address());
    EXPECT_FALSE(session.resume_on_reopen);
    ASSERT_TRUE(session.restart_nonce);
    EXPECT_EQ(session.restart_nonce->size(), 36u);
    EXPECT_TRUE(base::Uuid::parse(*session.restart_nonce));
    EXPECT_EQ(host_->nonce_at_restart, session.restart_nonce);
    EXPECT_EQ(host_->intro_at_release, "1");
    EXPECT_THAT(host_->calls(), ElementsAre("remote", "qa_cancel", "llm", "education", "dsh", "view", "qa_clear", "remote",
                                    "llm", "education", "dsh", "revoke", "release_lock", "restart", "await_exit"));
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
  }
}

// When the remembered login cannot be saved after the hub accepted the
// sign-in, the machine is signed out again (marker, session deleted, hub
// told) and nothing restarts.
TEST_F(HubCommandsTest, FailedRememberUndoesTheSignIn) {
  os::set_credential_store(
      std::make_shared<FailingWrites>(os::make_secret_service_store(), std::string(kRememberedLoginService)));
  EXPECT_THAT(hub_login(*context_, *host_, hub_->address(), "lin", "secret", true),
              FailsWith(Eq("无法安全保存账号和密码")));
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "logged out");
  EXPECT_EQ(raw_session(), std::nullopt);
  EXPECT_EQ(hub_->count("/api/auth/logout"), 1u);
  EXPECT_EQ(os::get_env("ZELQA_LOGIN_RESTART"), std::nullopt);
  EXPECT_EQ(host_->count("restart"), 0u);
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
    host_->clear();
    hub_->set_auth_enabled(c.service_on);
    const auto result = hub_login(*context_, *host_, hub_->address(), c.user, c.password, true);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message, StartsWith(c.error_prefix));
    EXPECT_EQ(raw_session(), std::nullopt);
    EXPECT_EQ(host_->count("restart"), 0u);
  }
  // A password of spaces is sent unchanged.
  hub_->set_auth_enabled(true);
  hub_->clear_requests();
  EXPECT_FALSE(hub_login(*context_, *host_, hub_->address(), "lin", "  ", false));
  EXPECT_EQ(hub_->requests_to("/api/auth/login").at(0).json()["password"], "  ");
}

// A pause the agent did not confirm refuses the sign-in and stops nothing.
TEST_F(HubCommandsTest, UnconfirmedPauseRefusesTheSignIn) {
  host_->agent_url = "http://127.0.0.1:4100";
  host_->pause_answer = json{{"ok", "true"}};
  EXPECT_THAT(hub_login(*context_, *host_, hub_->address(), "lin", "secret", false),
              FailsWith(Eq("对话保存尚未确认，请稍后再登录")));
  EXPECT_EQ(host_->count("dsh"), 0u);
  EXPECT_EQ(hub_->count("/api/auth/login"), 0u);
}

// A sign-out with nothing running asks nothing, writes the marker, deletes the
// session, tells the hub with the old token and restarts.
TEST_F(HubCommandsTest, SignOutEndsTheSessionAndRestarts) {
  sign_in_directly();
  const std::string token = must(read_hub_session(), "session").token;
  EXPECT_THAT(hub_logout(*context_, *host_), Succeeds());
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "logged out");
  EXPECT_EQ(raw_session(), std::nullopt);
  const auto logout = hub_->requests_to("/api/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(logout[0].json(), json::object());
  EXPECT_EQ(host_->count("confirm"), 0u);
  EXPECT_EQ(host_->intro_at_release, "1");
  EXPECT_EQ(host_->nonce_at_restart, std::nullopt);
  // The stop flag of the cloud questions stays set after the pause's own clear.
  const auto calls = host_->calls();
  EXPECT_EQ(calls.back(), "await_exit");
  EXPECT_THAT(std::vector(calls.end() - 10, calls.end()),
              ElementsAre("remote", "revoke", "qa_cancel", "llm", "education", "dsh", "view", "release_lock",
                          "restart", "await_exit"));
}

// A declined confirmation signs nobody out; a sign-out with nothing stored, or
// with a hub that is gone, still succeeds.
TEST_F(HubCommandsTest, SignOutDeclinedOrWithoutSessionOrNetwork) {
  sign_in_directly();
  host_->questions_running = true;
  host_->user_says_ok = false;
  EXPECT_THAT(hub_logout(*context_, *host_), FailsWith(Eq("已取消退出")));
  EXPECT_TRUE(raw_session());
  EXPECT_FALSE(std::filesystem::exists(home_ / "accounts/logged-out"));

  hub_.reset();  // the network is gone
  host_->questions_running = false;
  EXPECT_THAT(hub_logout(*context_, *host_), Succeeds());
  EXPECT_EQ(raw_session(), std::nullopt);
  EXPECT_THAT(hub_logout(*context_, *host_), Succeeds());
  EXPECT_EQ(read_text(home_ / "accounts/logged-out"), "logged out");
}

// The status answer: signed in with the hub's user; the not-signed-in form for
// another hub (with the pause), for a sign-out, and for a hub out of reach.
// Each is of the type the command declares for the page (command_shapes.h).
TEST_F(HubCommandsTest, StatusForms) {
  const auto undeclared = [types =
                               command::all_page_types()](const nlohmann::ordered_json& answer) {
    return testing::page_type_mismatch(answer, command::find_command_shape("hub_status")->answer,
                                       types);
  };
  sign_in_directly();
  const nlohmann::ordered_json answer = hub_status(*context_, *host_);
  EXPECT_EQ(undeclared(answer), "");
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
  context_->session_changed();
  const json switched = hub_status_report(*context_, *root_);
  EXPECT_EQ(switched["error"], "UNAUTHORIZED: 账号已切换，请重新登录");
  EXPECT_EQ(switched["errorCode"], "auth_session_expired");
  EXPECT_EQ(switched["state"], "reauth_required");
  EXPECT_EQ(switched["hub"], "http://127.0.0.1:9");
  EXPECT_FALSE(switched.contains("user"));
  const nlohmann::ordered_json paused = hub_status(*context_, *host_);
  EXPECT_EQ(undeclared(paused), "");
  status = paused;
  EXPECT_EQ(status["error"], "登录状态已失效，对话已暂停，当前记录已保存。请重新登录后继续。");
  EXPECT_EQ(status["pauseReport"]["ok"], true);

  // Back on the right hub, but signed out on this machine.
  std::ofstream(home_ / "accounts/hub.json", std::ios::trunc) << json{{"platformUrl", hub_->address()}}.dump();
  std::ofstream(home_ / "accounts/logged-out") << "logged out";
  context_->session_changed();
  status = hub_status_report(*context_, *root_);
  EXPECT_EQ(status["error"], "UNAUTHORIZED: 已退出，请重新登录");
  EXPECT_EQ(status["state"], "reauth_required");
  std::filesystem::remove(home_ / "accounts/logged-out");

  // The hub is gone: unavailable, and no pause.
  hub_.reset();
  context_->session_changed();
  host_->clear();
  const nlohmann::ordered_json unavailable = hub_status(*context_, *host_);
  EXPECT_EQ(undeclared(unavailable), "");
  status = unavailable;
  EXPECT_EQ(status["state"], "unavailable");
  EXPECT_EQ(status["errorCode"], "auth_network_error");
  EXPECT_FALSE(status.contains("pauseReport"));
  EXPECT_TRUE(host_->calls().empty());
}

// The commands are registered under their catalogue names.
TEST_F(HubCommandsTest, RegistersTheFiveCommands) {
  command::CommandTable table;
  register_commands(table, context_, host_);
  for (const char* name : {"hub_status", "hub_login", "hub_logout", "hub_remembered_login", "hub_forget_login"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(table.has_entry(name));
  }
}

}  // namespace
}  // namespace zelqa::account
