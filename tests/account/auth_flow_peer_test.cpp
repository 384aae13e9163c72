#include "account/auth_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "access_check_support.h"
#include "account/hub_account_call.h"
#include "account/lifecycle.h"
#include "account/recording_session_host.h"
#include "account/wechat_qr.h"
#include "command/command_table.h"
#include "command/command_test_support.h"
#include "testing/matchers.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;
using peers::HubReply;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

constexpr const char* kPhone = "13812345678";

// The two commands in a real command table, against the test hub, with the
// program around them recorded by the session host: what was stopped, opened,
// restarted.
class AuthFlowTest : public test::HubAccountFixture {
 protected:
  void SetUp() override {
    HubAccountFixture::SetUp();
    root_ = home_.path() / "accounts" / "locked";
    host_->root = root_;
    // Signed out, the flows go to the hub that "accounts/hub.json" names.
    std::filesystem::create_directories(home_.path() / "accounts");
    std::ofstream(home_.path() / "accounts" / "hub.json") << R"({"platformUrl":")" + hub_->address() + R"("})";
    register_auth_flow_commands(table_, context_, host_);
  }

  std::vector<std::string> events() { return host_->calls(); }

  command::CommandAnswer call(const std::string& name, json args, const std::string& view = "ui") {
    command::testing::Answers answers;
    command::CommandCall c{view, name, std::move(args), answers.responder()};
    table_.dispatch(std::move(c), command::testing::inline_runner());
    return answers.only();
  }
  command::CommandAnswer flow(const std::string& action, json body, const std::string& view = "ui") {
    return call("hub_auth_flow", json{{"action", action}, {"body", std::move(body)}}, view);
  }
  // Signs `username` in and makes its folder the running account folder.
  void sign_in_as(const std::string& username) {
    host_->root = root_ = sign_in(username);
    host_->clear();
  }

  command::CommandTable table_;
  std::filesystem::path root_;
  std::shared_ptr<test::RecordingSessionHost> host_ = std::make_shared<test::RecordingSessionHost>();
};

// The in-memory store, except that the second write of the hub session fails:
// a sign-in is stored, and then its restart cannot be prepared.
class SecondSessionWriteFails final : public os::MemoryCredentialStore {
 public:
  base::Result<void> write(std::string_view service, std::string_view user, std::string_view secret) override {
    if (service == kHubSessionService && ++session_writes_ == 2) return base::fail("write refused");
    return MemoryCredentialStore::write(service, user, secret);
  }

 private:
  int session_writes_ = 0;
};

// The stops a confirmed sign-in runs before it is finished, the previous
// session's recovery revoked right after the remote link.
const std::vector<std::string> kSignInStops{"remote", "revoke", "llm", "education", "dsh"};

// Only the "ui" view may run account actions, the saved-conversations check
// runs before every action, and unknown names (also in other letter case or
// with a space) are refused after the hub address check.
TEST_F(AuthFlowTest, CallerCheckAndUnknownActions) {
  EXPECT_THAT(flow("me", json::object(), "main"), FailsWith("仅账号界面可进行注册登录操作"));
  // A pause the agent did not confirm is asked again before the action, and
  // an agent that still does not confirm refuses it.
  host_->agent_url = "http://127.0.0.1:4100";
  host_->pause_answer = json{{"ok", false}};
  static_cast<void>(pause_running_sessions(*context_, *host_));
  EXPECT_THAT(flow("sms_send", json{{"phone", kPhone}, {"purpose", "login"}}), FailsWith("对话保存尚未确认，请稍后再登录"));
  EXPECT_EQ(hub_->count("/api/auth/sms/send"), 0u);
  host_->pause_answer = json{{"ok", true}};
  for (const char* action : {"ME", " me", "fly", ""}) {
    SCOPED_TRACE(action);
    EXPECT_THAT(flow(action, json::object()), FailsWith("不支持此账号操作"));
  }
  std::filesystem::create_directories(home_.path() / "accounts");
  std::ofstream(home_.path() / "accounts" / "hub.json") << R"({"platformUrl":"ftp://example.invalid"})";
  EXPECT_THAT(flow("fly", json::object()), ::testing::Not(FailsWith("不支持此账号操作")));
  EXPECT_THAT(flow("qr_cancel", json{{"state", "x"}}), ::testing::Not(Succeeds()));
  EXPECT_TRUE(hub_->requests().empty());
}

// "sms_send" checks phone and purpose locally, sends the trimmed number, and
// the hub's cooldown turns the second request into the account error answer.
TEST_F(AuthFlowTest, SmsSendAndTheHubCooldown) {
  struct Case {
    json body;
  };
  for (const json& body : {json{{"phone", "12812345678"}, {"purpose", "login"}},
                           json{{"phone", "1381234567"}, {"purpose", "login"}},
                           json{{"phone", kPhone}, {"purpose", " login"}},
                           json{{"phone", kPhone}, {"purpose", "LOGIN"}}, json{{"phone", 13812345678LL}}, json("x")}) {
    SCOPED_TRACE(body.dump());
    EXPECT_THAT(flow("sms_send", body), FailsWith("请输入正确的手机号和验证码用途"));
  }
  EXPECT_EQ(hub_->count("/api/auth/sms/send"), 0u);

  EXPECT_THAT(flow("sms_send", json{{"phone", " 13812345678\u3000"}, {"purpose", "login"}}),
              HoldsValue(json{{"ok", true}, {"cooldown", 60}}));
  EXPECT_EQ(hub_->requests_to("/api/auth/sms/send").at(0).json(), (json{{"phone", kPhone}, {"purpose", "login"}}));
  EXPECT_FALSE(hub_->requests_to("/api/auth/sms/send").at(0).header("Authorization"));
  auto again = flow("sms_send", json{{"phone", kPhone}, {"purpose", "register"}});
  ASSERT_THAT(again, Succeeds());
  EXPECT_EQ((*again)["ok"], false);
  EXPECT_EQ((*again)["error"], (json{{"code", "SMS_COOLDOWN"}, {"message", "操作过于频繁，请等待倒计时结束后重试"}}));
  EXPECT_GE((*again)["cooldown"].get<int>(), 58);
  EXPECT_LE((*again)["cooldown"].get<int>(), 60);

  // "bind" needs a sign-in and sends its token.
  const auto sent = hub_->count("/api/auth/sms/send");
  EXPECT_THAT(flow("sms_send", json{{"phone", "13900000000"}, {"purpose", "bind"}}), ::testing::Not(Succeeds()));
  EXPECT_EQ(hub_->count("/api/auth/sms/send"), sent);
  sign_in_as("lin");
  ASSERT_THAT(flow("sms_send", json{{"phone", "13900000000"}, {"purpose", "bind"}}), Succeeds());
  EXPECT_EQ(hub_->requests_to("/api/auth/sms/send").back().header("Authorization"),
            "Bearer " + must(read_hub_session(), "stored").token);
}

// The cooldown of an accepted send and of a refusal, and the account error
// table by HTTP status; a reply that is not JSON is an error, not an answer.
TEST_F(AuthFlowTest, CooldownsAndTheAccountErrorTable) {
  struct Accepted {
    json reply;
    int cooldown;
  };
  for (const auto& [reply, cooldown] : std::vector<Accepted>{{json{{"ok", true}}, 60},
                                                             {json{{"ok", true}, {"cooldown", 0}}, 1},
                                                             {json{{"ok", true}, {"cooldown", 7200}}, 3600},
                                                             {json{{"ok", true}, {"cooldown", "45"}}, 60}}) {
    SCOPED_TRACE(reply.dump());
    hub_->script("POST", "/api/auth/sms/send", HubReply::json(200, reply));
    EXPECT_THAT(flow("sms_send", json{{"phone", kPhone}, {"purpose", "login"}}),
                HoldsValue(json{{"ok", true}, {"cooldown", cooldown}}));
  }
  struct Refused {
    int status;
    json reply;
    std::string code;
    int cooldown;
  };
  for (const auto& c : std::vector<Refused>{
           {429, json{{"ok", false}, {"error", {{"cooldown", 45}}}}, "SMS_COOLDOWN", 45},
           {429, json{{"ok", false}, {"cooldown", 30}, {"error", {{"cooldown", 45}}}}, "SMS_COOLDOWN", 30},
           {429, json{{"ok", false}, {"cooldown", 0}}, "SMS_COOLDOWN", 0},
           {429, json{{"ok", false}, {"cooldown", 99999}}, "SMS_COOLDOWN", 3600},
           {429, json{{"ok", false}, {"cooldown", -3}}, "SMS_COOLDOWN", 60},
           {401, json::object(), "UNAUTHORIZED", 60},
           {403, json::object(), "FORBIDDEN", 60},
           {404, json::object(), "NOT_FOUND", 60},
           {409, json::object(), "CONFLICT", 60},
           {422, json::object(), "VALIDATION", 60},
           {200, json{{"ok", false}}, "AUTH_UNAVAILABLE", 60},
           {500, json{{"ok", true}}, "AUTH_UNAVAILABLE", 60},
       }) {
    SCOPED_TRACE(c.reply.dump() + " " + std::to_string(c.status));
    hub_->script("POST", "/api/auth/sms/send", HubReply::json(c.status, c.reply));
    auto answer = flow("sms_send", json{{"phone", kPhone}, {"purpose", "login"}});
    ASSERT_THAT(answer, Succeeds());
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["error"]["code"], c.code);
    EXPECT_EQ((*answer)["cooldown"], c.cooldown);
  }
  EXPECT_EQ(hub_account_error(200, json{{"ok", false}})["error"]["message"], "账号服务暂不可用，请稍后重试");
  hub_->script("POST", "/api/auth/sms/send", HubReply::text(502, "<html>bad gateway</html>"));
  EXPECT_THAT(flow("sms_send", json{{"phone", kPhone}, {"purpose", "login"}}), FailsWith("账号服务响应异常"));
  hub_->script("POST", "/api/auth/sms/send", HubReply::json(200, json{{"ok", true}, {"pad", std::string(140000, 'x')}}));
  EXPECT_THAT(flow("sms_send", json{{"phone", kPhone}, {"purpose", "login"}}), FailsWith("账号服务响应异常"));
  EXPECT_THAT(hub_account_call(*context_, hub_->address(), "GE T", "me", std::nullopt, std::nullopt), FailsWith("操作无效"));
}

// An SMS sign-in stores a session that resumes on reopen, forgets the
// remembered login, stops the services and restarts; the call is not answered.
TEST_F(AuthFlowTest, SmsSignInStoresAndRestarts) {
  hub_->set_profile("lin", json{{"phone", kPhone}, {"has_password", true}});
  must(save_remembered_login("lin", "secret", true), "remembered");
  EXPECT_THAT(flow("sms_login", json{{"phone", kPhone}, {"code", "12345"}}), FailsWith("请输入正确的手机号和 6 位验证码"));
  ASSERT_THAT(flow("sms_send", json{{"phone", kPhone}, {"purpose", "login"}}), Succeeds());
  const std::string code = hub_->sms_code(kPhone).value();
  EXPECT_THAT(flow("sms_login", json{{"phone", kPhone}, {"code", " " + code + " "}}), FailsWith(shell::kUnansweredText));
  EXPECT_EQ(hub_->requests_to("/api/auth/login/sms").at(0).json(), (json{{"code", code}, {"phone", kPhone}}));
  const auto session = must(read_hub_session(), "stored");
  EXPECT_EQ(session.user.username, "lin");
  EXPECT_TRUE(session.resume_on_reopen);
  EXPECT_EQ(must(read_remembered_login(), "readable"), std::nullopt);
  auto expected = kSignInStops;
  expected.insert(expected.end(), {"release_lock", "restart", "await_exit"});
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(host_->nonce_at_restart, session.restart_nonce);
}

// A refused sign-in is an answer, and a restart that cannot be prepared signs
// the new session out again and answers that failure.
TEST_F(AuthFlowTest, PhoneRegistrationRefusalAndUnfinishedSignIn) {
  hub_->set_profile("lin", json{{"phone", kPhone}});
  ASSERT_THAT(flow("sms_send", json{{"phone", kPhone}, {"purpose", "register"}}), Succeeds());
  auto refused = flow("phone_register", json{{"phone", kPhone}, {"code", hub_->sms_code(kPhone).value()}});
  ASSERT_THAT(refused, Succeeds());
  EXPECT_EQ((*refused)["error"]["code"], "CONFLICT");
  EXPECT_TRUE(events().empty());

  os::set_credential_store(std::make_shared<SecondSessionWriteFails>());
  ASSERT_THAT(flow("sms_send", json{{"phone", "13700000000"}, {"purpose", "register"}}), Succeeds());
  EXPECT_THAT(flow("phone_register", json{{"phone", "13700000000"}, {"code", hub_->sms_code("13700000000").value()}}),
              FailsWith("无法完成登录"));
  EXPECT_EQ(events(), kSignInStops);
  EXPECT_THAT(read_hub_session(), FailsWith("UNAUTHORIZED: 已退出，请重新登录"));
  EXPECT_EQ(hub_->count("/api/auth/logout"), 1u);
}

// "me" answers the profile object and keeps the stored user in step; a
// profile change reaches the hub unchanged, updates the session and forgets
// the remembered login; bad bodies fail before any request.
TEST_F(AuthFlowTest, ProfileReadAndChange) {
  sign_in_as("lin");
  hub_->set_profile("lin", json{{"wechat_openid", ""}, {"avatar", "a.png"}, {"has_password", true}});
  auto me = flow("me", json::object());
  ASSERT_THAT(me, Succeeds());
  EXPECT_EQ((*me)["user"], (json{{"id", test::kLinId}, {"username", "lin"}, {"role", "user"},
                                 {"authorizations", {"qa"}}, {"phone", nullptr}, {"has_password", true},
                                 {"avatar", "a.png"}, {"wechat_bound", false}}));

  for (const json& body : {json::object(), json{{"username", 5}}, json{{"nickname", "x"}}, json("lin2"),
                           json{{"avatar", std::string(100001, 'a')}}}) {
    SCOPED_TRACE(body.dump().substr(0, 40));
    EXPECT_THAT(flow("update", body), FailsWith("账号设置无效"));
  }
  for (const auto& request : hub_->requests_to("/api/auth/me")) EXPECT_EQ(request.method, "GET");

  must(save_remembered_login("lin", "secret", true), "remembered");
  hub_->set_profile("lin", json{{"phone", kPhone}});
  auto failed = flow("update", json{{"old_password", "wrong"}, {"new_password", "n"}});
  ASSERT_THAT(failed, Succeeds());
  EXPECT_EQ((*failed)["error"]["code"], "UNAUTHORIZED");
  EXPECT_NE(must(read_remembered_login(), "readable"), std::nullopt);

  auto renamed = flow("update", json{{"username", "lin2"}, {"avatar", ""}});
  ASSERT_THAT(renamed, Succeeds());
  EXPECT_EQ((*renamed)["user"]["username"], "lin2");
  EXPECT_EQ((*renamed)["user"]["avatar"], "");
  EXPECT_EQ((*renamed)["user"]["wechat_bound"], nullptr);
  EXPECT_EQ(hub_->requests_to("/api/auth/me").back().json(), (json{{"avatar", ""}, {"username", "lin2"}}));
  EXPECT_EQ(must(read_hub_session(), "stored").user.username, "lin2");
  EXPECT_EQ(must(read_remembered_login(), "readable"), std::nullopt);
}

// A reply without "user" is followed by "me"; a session whose token changed
// while the request ran is not overwritten.
TEST_F(AuthFlowTest, ProfileChangeDetectsAnotherSignIn) {
  sign_in_as("lin");
  hub_->script("PATCH", "/api/auth/me", HubReply::json(200, json{{"ok", true}}));
  auto answer = flow("update", json{{"avatar", "b.png"}});
  ASSERT_THAT(answer, Succeeds());
  EXPECT_EQ((*answer)["user"]["username"], "lin");
  EXPECT_EQ(hub_->requests_to("/api/auth/me").back().method, "GET");

  HubReply late = HubReply::late(0ms);
  late.on_arrival = [this] {
    auto session = must(read_hub_session(), "stored");
    session.token = hub_->issue_tokens("lin").token;
    must(store_hub_session(*context_, session), "renewed elsewhere");
  };
  hub_->script("GET", "/api/auth/me", HubReply::late(0ms));  // the access check
  hub_->script("GET", "/api/auth/me", late);                 // the action's request
  clock_->advance(10s);  // the reused check has aged out
  EXPECT_THAT(flow("me", json::object()), FailsWith("登录账号已变化，请重新打开账号设置"));
}

// Invitation codes are trimmed and upper-cased; the binding's own refusals
// carry no cooldown; a user the hub does not confirm as bound is an error.
TEST_F(AuthFlowTest, InvitationBinding) {
  EXPECT_THAT(flow("invite_bind", json{{"code", "ab12cd"}}), ::testing::Not(Succeeds()));
  sign_in_as("lin");
  for (const char* code : {"AB12C", "AB-12C", "AB12CDE"}) {
    SCOPED_TRACE(code);
    EXPECT_THAT(flow("invite_bind", json{{"code", code}}), FailsWith("请输入 6 位邀请码"));
  }
  hub_->add_invite_code("AB12CD");
  EXPECT_THAT(flow("invite_bind", json{{"code", "  ab12cd "}}), HoldsValue(json{{"ok", true}}));
  EXPECT_EQ(hub_->requests_to("/api/auth/invite/bind").at(0).json(), (json{{"code", "AB12CD"}}));
  EXPECT_THAT(flow("invite_bind", json{{"code", "AB12CD"}}),
              HoldsValue(json{{"ok", false}, {"error", {{"code", "CONFLICT"}, {"message", "邀请码已被使用"}}}}));
  EXPECT_THAT(flow("invite_bind", json{{"code", "ZZ99ZZ"}}),
              HoldsValue(json{{"ok", false}, {"error", {{"code", "NOT_FOUND"}, {"message", "邀请码无效"}}}}));
  hub_->script("POST", "/api/auth/invite/bind", HubReply::json(401, json::object()));
  auto general = flow("invite_bind", json{{"code", "ZZ99ZZ"}});
  ASSERT_THAT(general, Succeeds());
  EXPECT_EQ((*general)["error"]["code"], "UNAUTHORIZED");
  EXPECT_EQ((*general)["cooldown"], 60);
  hub_->script("POST", "/api/auth/invite/bind",
               HubReply::json(200, json{{"ok", true}, {"user", {{"id", test::kLinId}, {"username", "lin"},
                                                                {"role", "user"}, {"authorizations", json::array()}}}}));
  EXPECT_THAT(flow("invite_bind", json{{"code", "ZZ99ZZ"}}), FailsWith("邀请码绑定尚未确认，请重试"));
  hub_->script("POST", "/api/auth/invite/bind",
               HubReply::json(200, json{{"ok", true}, {"user", {{"id", test::kMeiId}, {"username", "mei"},
                                                                {"role", "user"}, {"authorizations", json::array()},
                                                                {"invite_bound", true}}}}));
  EXPECT_THAT(flow("invite_bind", json{{"code", "ZZ99ZZ"}}), FailsWith("UNAUTHORIZED: 登录账号已变化，请重新登录"));
}

// The administration console opens only for the role "admin", at the checked
// hub address followed by "/admin/".
TEST_F(AuthFlowTest, AdminConsole) {
  EXPECT_THAT(call("hub_admin", json::object()), ::testing::Not(Succeeds()));
  hub_->add_account({"boss", "secret", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "researcher", {}});
  sign_in_as("boss");
  EXPECT_THAT(call("hub_admin", json::object()), FailsWith("仅管理员可以打开管理后台"));
  hub_->add_account({"boss", "secret", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "admin", {}});
  clock_->advance(10s);
  // A stored address with a trailing "/" still opens one clean link.
  std::ofstream(home_.path() / "accounts" / "hub.json") << R"({"platformUrl":")" + hub_->address() + R"(/"})";
  EXPECT_THAT(call("hub_admin", json::object(), "main"), HoldsValue(json(nullptr)));
  EXPECT_EQ(events(), (std::vector<std::string>{"open " + hub_->address() + "/admin/"}));
  host_->open_fails = true;
  EXPECT_THAT(call("hub_admin", json::object()), FailsWith("无法打开管理后台"));
}


// The page address check: only WeChat's QR page over https with an appid.
TEST(WechatQrUrl, PageAddressCheck) {
  struct Case {
    const char* url;
    bool ok;
  };
  for (const auto& [url, ok] : std::vector<Case>{
           {"https://open.weixin.qq.com/connect/qrconnect?appid=wx1&state=s", true},
           {"https://open.weixin.qq.com:443/connect/qrconnect?appid=wx1", true},
           {"http://open.weixin.qq.com/connect/qrconnect?appid=wx1", false},
           {"https://open.weixin.qq.com/connect/other?appid=wx1", false},
           {"https://open.weixin.qq.com:8443/connect/qrconnect?appid=wx1", false},
           {"https://open.weixin.qq.com/connect/qrconnect?state=s", false},
           {"https://open.weixin.qq.com/connect/qrconnect?appid=", false},
           {"https://u:p@open.weixin.qq.com/connect/qrconnect?appid=wx1", false},
           {"https://open.weixin.qq.com.evil.example/connect/qrconnect?appid=wx1", false},
           {"/connect/qrconnect?appid=wx1", false}}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(qr_page_url_ok(url), ok);
  }
  EXPECT_TRUE(valid_qr_state(std::string(256, 'a')));
  EXPECT_FALSE(valid_qr_state(std::string(257, 'a')));
  EXPECT_FALSE(valid_qr_state("a/b"));
  EXPECT_FALSE(valid_qr_state(""));
}

// A QR sign-in: creation, opening the page (checked, never fetched), polling
// while pending, and a confirmation that stores the session and restarts.
TEST_F(AuthFlowTest, QrSignInLeadsToTheRestart) {
  hub_->set_profile("lin", json{{"wechat_openid", "wx-lin"}});
  EXPECT_THAT(flow("qr_create", json{{"mode", "Login"}}), FailsWith("扫码用途无效"));
  EXPECT_THAT(flow("qr_create", json{{"mode", " login"}}), FailsWith("扫码用途无效"));
  EXPECT_EQ(hub_->count("/api/auth/wechat/qr"), 0u);
  auto created = flow("qr_create", json{{"mode", "login"}});
  ASSERT_THAT(created, Succeeds());
  const std::string state = (*created)["state"];
  EXPECT_EQ((*created)["expires_in"], 120);
  EXPECT_EQ(hub_->requests_to("/api/auth/wechat/qr").at(0).json(), (json{{"mode", "login"}}));

  EXPECT_THAT(flow("qr_open", json{{"state", state}}), HoldsValue(json{{"ok", true}}));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_THAT(events()[0], HasSubstr("open https://open.weixin.qq.com/connect/qrconnect?appid="));
  host_->open_fails = true;
  EXPECT_THAT(flow("qr_open", json{{"state", state}}), FailsWith("无法打开微信登录页面，请重试"));
  host_->clear();

  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), HoldsValue(json{{"ok", true}, {"status", "pending"}}));
  hub_->scan_qr(state, "wx-lin");
  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), FailsWith(shell::kUnansweredText));
  auto expected = kSignInStops;
  expected.insert(expected.end(), {"release_lock", "restart", "await_exit"});
  EXPECT_EQ(events(), expected);
  const auto session = must(read_hub_session(), "stored");
  EXPECT_EQ(session.user.username, "lin");
  EXPECT_FALSE(session.resume_on_reopen);
  EXPECT_EQ(qr_session_count(*context_), 0u);
  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), FailsWith("二维码已失效，请重新获取"));
}

// Bad creation replies fail locally; "not_registered" ends a flow; a
// confirmed reply without token leaves the flow pending.
TEST_F(AuthFlowTest, QrCreationRepliesAndEndings) {
  const std::string good_url = "https://open.weixin.qq.com/connect/qrconnect?appid=wx1";
  struct Case {
    json reply;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {json{{"ok", true}, {"state", "a/b"}, {"qr_url", good_url}}, "二维码标识无效"},
           {json{{"ok", true}, {"state", std::string(257, 's')}, {"qr_url", good_url}}, "二维码标识无效"},
           {json{{"ok", true}, {"state", "s1"}, {"qr_url", "http://open.weixin.qq.com/connect/qrconnect?appid=x"}},
            "微信登录尚未配置或返回地址无效，请联系管理员"},
           {json{{"ok", true}, {"state", "s1"}}, "微信登录尚未配置或返回地址无效，请联系管理员"}}) {
    SCOPED_TRACE(c.reply.dump());
    hub_->script("POST", "/api/auth/wechat/qr", HubReply::json(200, c.reply));
    EXPECT_THAT(flow("qr_create", json{{"mode", "register"}}), FailsWith(c.error));
  }
  struct Lifetime {
    json expires_in;
    int lifetime;
  };
  for (const auto& [expires_in, lifetime] :
       std::vector<Lifetime>{{json(0), 1}, {json(600), 300}, {json("60"), 300}, {json(nullptr), 300}}) {
    SCOPED_TRACE(expires_in.dump());
    hub_->script("POST", "/api/auth/wechat/qr",
                 HubReply::json(200, json{{"ok", true}, {"state", "s1"}, {"qr_url", good_url}, {"expires_in", expires_in}}));
    EXPECT_THAT(flow("qr_create", json{{"mode", "register"}}),
                HoldsValue(json{{"ok", true}, {"state", "s1"}, {"expires_in", lifetime}}));
  }

  auto created = flow("qr_create", json{{"mode", "login"}});
  ASSERT_THAT(created, Succeeds());
  const std::string state = (*created)["state"];
  hub_->script("GET", "/api/auth/wechat/qr/" + state,
               HubReply::json(200, json{{"ok", true}, {"status", "confirmed"},
                                        {"user", {{"id", test::kLinId}, {"username", "lin"}, {"role", "user"},
                                                  {"authorizations", json::array()}}}}));
  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), FailsWith("登录未完成，请重试"));
  hub_->scan_qr(state, "wx-nobody");
  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), HoldsValue(json{{"ok", true}, {"status", "not_registered"}}));
  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), FailsWith("二维码已失效，请重新获取"));
  EXPECT_THAT(flow("qr_cancel", json{{"state", "never"}}), HoldsValue(json{{"ok", true}}));
  EXPECT_THAT(flow("qr_cancel", json{{"state", 5}}), FailsWith("二维码标识无效"));
  EXPECT_TRUE(events().empty());
}

// At most 16 flows are open; expired ones answer "expired", open nothing, and
// make room at the next creation; a changed hub address counts as expired.
TEST_F(AuthFlowTest, QrLimitExpiryAndAddressChange) {
  std::string first;
  for (int i = 0; i < 16; ++i) {
    auto created = flow("qr_create", json{{"mode", "login"}});
    ASSERT_THAT(created, Succeeds());
    if (i == 0) first = (*created)["state"];
  }
  EXPECT_THAT(flow("qr_create", json{{"mode", "login"}}), FailsWith("扫码请求过多，请稍后重试"));
  EXPECT_EQ(hub_->count("/api/auth/wechat/qr"), 17u);

  clock_->advance(120s);
  const std::size_t polls = hub_->requests().size();
  EXPECT_THAT(flow("qr_open", json{{"state", first}}), HoldsValue(json{{"ok", true}, {"status", "expired"}}));
  EXPECT_THAT(flow("qr_poll", json{{"state", first}}), HoldsValue(json{{"ok", true}, {"status", "expired"}}));
  EXPECT_EQ(hub_->requests().size(), polls);
  EXPECT_TRUE(events().empty());
  auto created = flow("qr_create", json{{"mode", "login"}});
  ASSERT_THAT(created, Succeeds());
  EXPECT_EQ(qr_session_count(*context_), 1u);

  std::ofstream(home_.path() / "accounts" / "hub.json") << R"({"platformUrl":"http://192.168.0.9:9"})";
  EXPECT_THAT(flow("qr_poll", json{{"state", (*created)["state"]}}), HoldsValue(json{{"ok", true}, {"status", "expired"}}));
}

// A cancellation that lands while the poll waits for the hub wins: the poll
// answers "扫码已取消" and stores nothing.
TEST_F(AuthFlowTest, QrCancelRacingAConfirmation) {
  hub_->set_profile("lin", json{{"wechat_openid", "wx-lin"}});
  auto created = flow("qr_create", json{{"mode", "login"}});
  ASSERT_THAT(created, Succeeds());
  const std::string state = (*created)["state"];
  hub_->scan_qr(state, "wx-lin");
  HubReply confirm = HubReply::late(0ms);
  confirm.on_arrival = [this, state] { static_cast<void>(qr_cancel(*context_, json{{"state", state}})); };
  hub_->script("GET", "/api/auth/wechat/qr/" + state, confirm);
  EXPECT_THAT(flow("qr_poll", json{{"state", state}}), FailsWith("扫码已取消"));
  EXPECT_THAT(read_hub_session(), ::testing::Not(Succeeds()));
  EXPECT_TRUE(events().empty());
}

// A WeChat binding belongs to the sign-in that started it: confirmed, it
// refreshes the stored user without a restart; under another sign-in it fails.
TEST_F(AuthFlowTest, QrBindingRefreshesTheUser) {
  EXPECT_THAT(flow("qr_create", json{{"mode", "bind"}}), ::testing::Not(Succeeds()));
  EXPECT_EQ(hub_->count("/api/auth/wechat/bind"), 0u);
  sign_in_as("lin");
  auto created = flow("qr_create", json{{"mode", "bind"}});
  ASSERT_THAT(created, Succeeds());
  const std::string state = (*created)["state"];
  const std::string token = must(read_hub_session(), "stored").token;
  EXPECT_EQ(hub_->requests_to("/api/auth/wechat/bind").at(0).header("Authorization"), "Bearer " + token);
  hub_->scan_qr(state, "wx-lin");
  auto confirmed = flow("qr_poll", json{{"state", state}});
  ASSERT_THAT(confirmed, Succeeds());
  EXPECT_EQ((*confirmed)["authenticated"], false);
  EXPECT_EQ((*confirmed)["user"]["wechat_bound"], true);
  EXPECT_FALSE((*confirmed)["user"].contains("wechat_openid"));
  EXPECT_EQ(hub_->requests_to("/api/auth/wechat/qr/" + state).at(0).header("Authorization"), "Bearer " + token);
  EXPECT_TRUE(events().empty());

  auto second = flow("qr_create", json{{"mode", "bind"}});
  ASSERT_THAT(second, Succeeds());
  sign_in_as("lin");  // a new sign-in of the same user: another token
  EXPECT_THAT(flow("qr_poll", json{{"state", (*second)["state"]}}), FailsWith("登录账号已变化，请重新扫码"));
}

}  // namespace
}  // namespace zelqa::account
