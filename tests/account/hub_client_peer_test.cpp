#include "account/hub_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_context.h"
#include "os/environment.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using ::testing::StartsWith;
using nlohmann::json;
using peers::HubReply;
using peers::TestHub;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

std::string unavailable(int status) {
  return "AUTH_SERVICE_UNAVAILABLE: 登录服务暂不可用（" + std::to_string(status) + "），请稍后重试或联系管理员";
}
constexpr const char* kInvalidReply = "AUTH_INVALID_RESPONSE: 登录服务返回异常，请重试或联系管理员";
constexpr const char* kTimeout = "AUTH_TIMEOUT: 登录服务响应超时，请稍后重试";
constexpr const char* kNetwork = "AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试";
constexpr const char* kLocal = "AUTH_LOCAL_ERROR: 无法初始化登录连接，请重新打开软件";

class HubClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub_ = std::move(*started);
    hub_->add_account({"lin", "secret", "0f8fad5b-d9cb-469f-a165-70867728950e", "user", {"qa"}});
  }

  std::string method_of(std::string_view path) {
    return path == "status" || path == "me" ? "GET" : "POST";
  }
  base::Result<json> call(std::string_view path) {
    std::optional<json> body;
    if (method_of(path) == "POST") body = json::object();
    return hub_auth_call(context_, hub_->address(), path, "tok", body);
  }

  std::unique_ptr<TestHub> hub_;
  AccountContext context_;
};

// Each status maps to its text by the path it answered; the body of a
// failing status is never needed, and a redirect is not followed.
TEST_F(HubClientTest, StatusTable) {
  struct Case {
    int status;
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {504, "me", kTimeout},
      {504, "status", kTimeout},
      {401, "login", "UNAUTHORIZED: 用户名或密码错误"},
      {401, "me", "UNAUTHORIZED: 登录已过期，请重新登录"},
      {401, "refresh", "UNAUTHORIZED: 登录已过期，请重新登录"},
      {401, "status", unavailable(401)},
      {403, "me", "FORBIDDEN: 当前账号无此权限"},
      {403, "logout", "FORBIDDEN: 当前账号无此权限"},
      {403, "refresh", unavailable(403)},
      {403, "status", unavailable(403)},
      {302, "me", unavailable(302)},
      {404, "login", unavailable(404)},
      {429, "me", unavailable(429)},
      {500, "refresh", unavailable(500)},
      {503, "status", unavailable(503)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.path);
    HubReply reply = HubReply::text(c.status, "<html>not json</html>");
    if (c.status == 302) reply.headers = {{"Location", "/api/auth/status"}};
    hub_->script(method_of(c.path), "/api/auth/" + c.path, reply);
    EXPECT_THAT(call(c.path), FailsWith(Eq(c.text)));
  }
  // The redirect's target was never asked.
  EXPECT_EQ(hub_->count("/api/auth/status"), 4u);
}

// A 2xx answer is accepted only as a JSON object whose `ok` is true.
TEST_F(HubClientTest, ReplyMustBeOkObject) {
  const std::vector<std::pair<std::string, HubReply>> refused = {
      {"ok false", HubReply::json(200, {{"ok", false}})},
      {"array", HubReply::json(200, json::array({1}))},
      {"html", HubReply::text(200, "<html></html>")},
      {"ok as text", HubReply::json(200, {{"ok", "true"}})},
      {"ok missing", HubReply::json(200, {{"user", nullptr}})},
      {"trailing text", HubReply::text(200, R"({"ok":true} x)", "application/json")},
      {"empty body", HubReply::text(200, "", "application/json")},
  };
  for (const auto& [name, reply] : refused) {
    SCOPED_TRACE(name);
    hub_->script("GET", "/api/auth/me", reply);
    EXPECT_THAT(call("me"), FailsWith(Eq(kInvalidReply)));
  }
  hub_->script("GET", "/api/auth/me", HubReply::json(203, {{"ok", true}, {"n", 1}}));
  EXPECT_THAT(call("me"), HoldsValue(json{{"ok", true}, {"n", 1}}));
}

// The request goes to the validated address and "/api/auth/" + path: a POST
// with a JSON body, or a GET without one, with the bearer token only when given.
TEST_F(HubClientTest, RequestForm) {
  auto login = hub_auth_call(context_, hub_->address() + "/", "login", std::nullopt,
                             json{{"username", "lin"}, {"password", "secret"}});
  ASSERT_TRUE(login) << login.error().message;
  EXPECT_TRUE((*login)["token"].is_string());
  const std::string token = (*login)["token"];
  ASSERT_TRUE(hub_auth_call(context_, hub_->address(), "me", token, std::nullopt));

  auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/auth/login");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].json(), (json{{"username", "lin"}, {"password", "secret"}}));
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/api/auth/me");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + token);
}

// An address that fails the service-address rule is refused before any
// request, with that rule's text.
TEST_F(HubClientTest, InvalidAddressRefusedBeforeRequest) {
  EXPECT_THAT(hub_auth_call(context_, hub_->address() + "/api", "status", std::nullopt, std::nullopt),
              FailsWith(Eq("请填写服务地址，不包含路径、账号或查询参数")));
  EXPECT_THAT(hub_auth_call(context_, "http://8.8.8.8", "status", std::nullopt, std::nullopt),
              FailsWith(Eq("公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机")));
  EXPECT_TRUE(hub_->requests().empty());
}

// Failures before a status: time-outs (also while the body arrives), a dropped
// connection, nothing listening, and a token that cannot be a header.
TEST_F(HubClientTest, TransportFailures) {
  context_.set_settings({.hub_auth = {.timeout = 400ms}});
  hub_->script("GET", "/api/auth/me", HubReply::late(3s));
  EXPECT_THAT(call("me"), FailsWith(Eq(kTimeout)));

  HubReply stalled = HubReply::json(200, {{"ok", true}, {"pad", std::string(100, 'p')}});
  stalled.stall_body = 3s;
  hub_->script("GET", "/api/auth/me", stalled);
  EXPECT_THAT(call("me"), FailsWith(Eq(kTimeout)));

  // A failing status is answered at once even when its body would stall.
  HubReply slow_error = HubReply::text(500, std::string(100, 'e'));
  slow_error.stall_body = 3s;
  hub_->script("GET", "/api/auth/me", slow_error);
  EXPECT_THAT(call("me"), FailsWith(Eq(unavailable(500))));

  hub_->script("GET", "/api/auth/me", HubReply::dropped());
  EXPECT_THAT(call("me"), FailsWith(Eq(kNetwork)));

  EXPECT_THAT(hub_auth_call(context_, hub_->address(), "me", "a\r\nX-Evil: 1", std::nullopt), FailsWith(Eq(kLocal)));

  std::string closed;
  {
    auto gone = TestHub::start();
    ASSERT_TRUE(gone);
    closed = (*gone)->address();
  }
  EXPECT_THAT(hub_auth_call(context_, closed, "status", std::nullopt, std::nullopt), FailsWith(Eq(kNetwork)));
}

// The hub is reached directly even when the environment names a proxy.
TEST_F(HubClientTest, IgnoresEnvironmentProxy) {
  const auto saved = os::get_env("http_proxy");
  os::set_env("http_proxy", "http://127.0.0.1:9");
  auto status = hub_service_status(context_, hub_->address());
  if (saved) os::set_env("http_proxy", *saved); else os::unset_env("http_proxy");
  EXPECT_TRUE(status) << status.error().message;
}

// The service status: enabled passes; disabled, a wrong-typed or missing
// `auth_enabled` and a refused request each have their text.
TEST_F(HubClientTest, ServiceStatus) {
  EXPECT_TRUE(hub_service_status(context_, hub_->address()));
  EXPECT_EQ(hub_->requests().at(0).header("Authorization"), std::nullopt);
  hub_->set_auth_enabled(false);
  EXPECT_THAT(hub_service_status(context_, hub_->address()),
              FailsWith(Eq("AUTH_SERVICE_UNAVAILABLE: 登录服务尚未开通，请联系管理员")));
  for (const json& body : {json{{"ok", true}, {"auth_enabled", "true"}}, json{{"ok", true}}}) {
    SCOPED_TRACE(body.dump());
    hub_->script("GET", "/api/auth/status", HubReply::json(200, body));
    EXPECT_THAT(hub_service_status(context_, hub_->address()),
                FailsWith(Eq("AUTH_INVALID_RESPONSE: 登录服务返回的状态异常，请稍后重试")));
  }
  hub_->script("GET", "/api/auth/status", HubReply::json(401, {{"ok", false}}));
  EXPECT_THAT(hub_service_status(context_, hub_->address()), FailsWith(Eq(unavailable(401))));
}

// The hub's user object: complete, with a UUID id (rewritten to lower-case
// hyphenated form), a known role and a user name that is not blank.
TEST(ParseHubUser, ChecksEachMember) {
  auto upper = parse_hub_user(json{{"id", "0F8FAD5BD9CB469FA16570867728950E"},
                                   {"username", " lin "},
                                   {"role", "researcher"},
                                   {"authorizations", json::array()},
                                   {"invite_bound", true}});
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(upper->username, " lin ");

  const std::string incomplete = "AUTH_INVALID_RESPONSE: 登录服务返回的账号信息不完整";
  const std::string bad_id = "AUTH_INVALID_RESPONSE: 登录服务返回的账号标识无效";
  const std::string odd = "AUTH_INVALID_RESPONSE: 登录服务返回的账号信息异常";
  const json good = {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"username", "lin"},
                     {"role", "admin"}, {"authorizations", {"qa"}}};
  auto with = [&](const char* key, json value) {
    json user = good;
    if (value.is_discarded()) user.erase(key); else user[key] = value;
    return user;
  };
  const std::vector<std::tuple<std::string, json, std::string>> cases = {
      {"missing", json(nullptr), incomplete},
      {"no authorizations", with("authorizations", json(json::value_t::discarded)), incomplete},
      {"id a number", with("id", 5), incomplete},
      {"id not a UUID", with("id", "abc"), bad_id},
      {"role capitalised", with("role", "User"), odd},
      {"role unknown", with("role", "owner"), odd},
      {"blank username", with("username", " \t\xe3\x80\x80"), odd},
      {"empty username", with("username", ""), odd},
  };
  for (const auto& [name, value, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THAT(parse_hub_user(value), FailsWith(Eq(text)));
  }
  for (const char* role : {"user", "admin", "guest", "researcher"}) {
    EXPECT_TRUE(parse_hub_user(with("role", role))) << role;
  }
}

// A hub that stopped is a network failure, on a fresh connection and on one
// the client kept open; started again on its port, it answers as before.
TEST_F(HubClientTest, AStoppedHubIsANetworkFailureUntilItStartsAgain) {
  ASSERT_THAT(hub_service_status(context_, hub_->address()), zelqa::testing::Succeeds());
  ASSERT_THAT(hub_->set_running(false), zelqa::testing::Succeeds());
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_THAT(hub_service_status(context_, hub_->address()), FailsWith(kNetwork));
  }
  ASSERT_THAT(hub_->set_running(true), zelqa::testing::Succeeds());
  EXPECT_THAT(hub_service_status(context_, hub_->address()), zelqa::testing::Succeeds());
}

}  // namespace
}  // namespace zelqa::account
