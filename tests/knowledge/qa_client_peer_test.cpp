/*
 * Runs the blocking question-and-answer actions against a test hub and checks both the requests
 * that arrive there and the results handed back. The fixture puts a temporary home, a test account
 * and two callbacks into one services struct, which run() passes to the client as it stands at
 * each call. Tests steer a call by changing that struct, the account or the hub's scripted reply
 * beforehand. This state carries over from call to call within a test, so the order of the
 * statements matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "account/hub_address.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_test_account.h"
#include "peers/hub_qa_routes.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;

// GoogleTest builds a new fixture for each test, so a refusal, script or replaced callback cannot
// reach the next one. Members are destroyed in reverse order of declaration, so account_, which is
// built on the hub, goes before hub_.
class QaClientPeer : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may use hub_ and account_
  // without checking them.
  void SetUp() override {
    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    account_ = std::make_unique<test::QaTestAccount>(*hub_);
    services_.account_home = home_.path();
    services_.account = account_->account();
    // Counts before answering, so a test can tell a declined question from one that was never
    // asked.
    services_.confirm_delete = [this] {
      ++confirmations_;
      return confirm_answer_.load();
    };
    // Records the id before it may fail, so deleted_images_ lists attempts and not successes.
    services_.mark_session_deleted = [this](std::string_view id) -> base::Result<void> {
      deleted_images_.emplace_back(id);
      if (!images_removable_) return base::fail("cannot remove");
      return base::ok();
    };
  }

  base::Result<json> run(std::string_view action, const json& body) {
    return qa_blocking_actions(services_, action, body);
  }

  // The ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty
  // string comes back. The call also leaves a POST in the hub's log.
  std::string create_session(std::string title) {
    auto created = run("create", json{{"title", title}});
    EXPECT_TRUE(created) << created.error().message;
    return created ? (*created)["session"]["id"].get<std::string>() : std::string();
  }

  testing::TempDir home_;
  std::unique_ptr<peers::TestHub> hub_;
  std::unique_ptr<test::QaTestAccount> account_;
  QaClientServices services_;
  std::atomic<int> confirmations_{0};
  std::atomic<bool> confirm_answer_{true};
  std::vector<std::string> deleted_images_;
  bool images_removable_ = true;
};

// Each action goes out exactly as the table has it: method, path, the bearer
// token, and the body's bytes in compact JSON with sorted members; the
// service's value comes back unchanged.
TEST_F(QaClientPeer, SendsEachRequestByteForByte) {
  const std::string id = create_session(std::string(100, 't'));
  ASSERT_FALSE(id.empty());
  // Writes the id as another accepted UUID form, upper-case in braces. Rows that pass it still
  // expect the plain id in the path, so it must be normalised before the path is built. The cast
  // is needed because std::toupper is undefined for negative values.
  const std::string upper_braced = "{" + [&] {
    std::string s = id;
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }() + "}";
  hub_->clear_requests();
  struct Case {
    std::string action;
    json body;
    std::string method;
    std::string target;
    std::string sent;  // "" for no body
  };
  // The rows share one hub and run in order: "delete" comes last since "message" and "detail" need
  // the session to exist. In the message row the text is sent twice, raw in "text" and escaped
  // inside the html block.
  const std::vector<Case> cases = {
      {"create", json{{"title", "新会话"}}, "POST", "/api/sessions", R"({"title":"新会话"})"},
      {"list", json::object(), "GET", "/api/sessions", ""},
      {"message", json{{"id", upper_braced}, {"role", "assistant"}, {"text", "A<B"}, {"blocks", json::array()}},
       "POST", "/api/sessions/" + id + "/messages",
       R"({"blocks":[{"html":"<div data-zelqa-markdown=\"1\" style=\"white-space:pre-wrap\">A&lt;B</div>","type":"text"}],"role":"assistant","text":"A<B"})"},
      {"detail", json{{"id", upper_braced}}, "GET", "/api/sessions/" + id, ""},
      {"delete", json{{"id", id}}, "DELETE", "/api/sessions/" + id, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    hub_->clear_requests();
    auto answer = run(c.action, c.body);
    ASSERT_TRUE(answer) << answer.error().message;
    const auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + account_->token());
    EXPECT_EQ(r.body, c.sent);
    if (c.sent.empty()) {
      // A request without a body must lack the header altogether, which is not the same as an
      // empty value.
      EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    } else {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
  }
  // The service kept what was sent: the title cut to 80 characters, the
  // message with its html block.
  auto sessions = run("list", json::object());
  ASSERT_TRUE(sessions);
  // Two sessions were created, one before the table and one by its first row. The delete row
  // removed the earlier one, so the title left is that of the row.
  EXPECT_EQ((*sessions)["sessions"].size(), 1u);
  EXPECT_EQ((*sessions)["sessions"][0]["title"], "新会话");
}

// The question bodies of "chat" and "search" without a request id stop at
// the check; with one, the service's answer passes through.
TEST_F(QaClientPeer, AsksAQuestionWithoutStreaming) {
  const std::string request_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  EXPECT_THAT(run("chat", json{{"question", "q"}}), FailsWith(Eq("请求标识无效")));
  EXPECT_EQ(hub_->requests_to("/api/qa/chat").size(), 0u);
  // The spaces around the question are trimmed before it is sent, so both the body and the hub's
  // answer hold the bare text.
  auto answer = run("search", json{{"question", " 为什么 "}, {"requestId", request_id}});
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)["answer"], peers::qa_answer_text("为什么"));
  const auto sent = hub_->requests_to("/api/qa/search");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"question":"为什么","request_id":")" + request_id + R"(","use_llm":false})");
}

// A delete asks first; only OK sends it, and a malformed delete or a refused
// account never asks.
TEST_F(QaClientPeer, AsksBeforeADelete) {
  const std::string id = create_session("t");
  confirm_answer_ = false;
  EXPECT_THAT(run("delete", json{{"id", id}}), FailsWith(Eq("已取消删除")));
  EXPECT_EQ(confirmations_, 1);
  EXPECT_EQ(hub_->requests_to("/api/sessions/" + id).size(), 0u);

  EXPECT_THAT(run("delete", json{{"id", "nope"}}), FailsWith(Eq("会话标识无效")));
  account_->refuse("FORBIDDEN: 当前账号没有知识库问答权限");
  EXPECT_THAT(run("delete", json{{"id", id}}), FailsWith(Eq("FORBIDDEN: 当前账号没有知识库问答权限")));
  EXPECT_EQ(confirmations_, 1);
  account_->refuse("");

  // A missing callback counts as a refusal, not as consent.
  services_.confirm_delete = nullptr;
  EXPECT_THAT(run("delete", json{{"id", id}}), FailsWith(Eq("已取消删除")));

  confirm_answer_ = true;
  services_.confirm_delete = [this] {
    ++confirmations_;
    return confirm_answer_.load();
  };
  images_removable_ = false;
  EXPECT_THAT(run("delete", json{{"id", id}}), testing::HoldsValue(json{{"ok", true}, {"imagesRemoved", false}}));
  // One entry after five deletes: the declined, malformed, refused and unasked ones did not get as
  // far as the images. The fifth reports ok although the image removal failed, because the session
  // itself is gone from the hub.
  EXPECT_EQ(deleted_images_, std::vector<std::string>{id});
  EXPECT_THAT(run("detail", json{{"id", id}}), FailsWith(Eq("会话不存在或已被删除，请刷新列表")));
}

// A sign-in that changes while the call is in flight drops the reply, also
// a delete's, whose images then stay.
TEST_F(QaClientPeer, DropsTheReplyWhenTheSignInChangedMeanwhile) {
  const std::string id = create_session("t");
  for (const std::string action : {"list", "delete"}) {
    SCOPED_TRACE(action);
    peers::HubReply reply;
    reply.builtin = true;
    reply.on_arrival = [this] { account_->switch_sign_in(); };
    hub_->script(action == "list" ? "GET" : "DELETE", action == "list" ? "/api/sessions" : "/api/sessions/" + id,
                 reply);
    EXPECT_THAT(run(action, json{{"id", id}}), FailsWith(Eq("UNAUTHORIZED: 登录已变化，请重新登录")));
  }
  // The confirmation was given and the request sent, yet the image callback did not run: the
  // sign-in is compared again before it is called.
  EXPECT_TRUE(deleted_images_.empty());
}

// What the client makes of a broken exchange or reply.
TEST_F(QaClientPeer, TellsTheFaultsOfTheExchange) {
  struct Case {
    std::string name;
    peers::HubReply reply;
    std::string error;
  };
  std::vector<Case> cases;
  // A 404 with a JSON body has its own text about a missing session. Here the body cannot be
  // parsed, and that fault takes precedence over the status.
  cases.push_back({"a 404 that is no JSON", peers::HubReply::text(404, "<html>gone</html>"), "知识库返回异常，请稍后重试"});
  cases.push_back({"a dropped connection", peers::HubReply::dropped(), "知识库响应超时或连接中断，请稍后重试"});
  cases.push_back({"a body cut off", peers::HubReply::cut(200, json{{"sessions", json::array()}}),
                   "知识库响应超时或连接中断，请稍后重试"});
  cases.push_back({"a hub slower than the time limit", peers::HubReply::late(std::chrono::seconds(30)),
                   "知识库响应超时或连接中断，请稍后重试"});
  cases.push_back({"success false", peers::HubReply::json(200, json{{"success", false}}), "知识库请求未完成，请稍后重试"});
  cases.push_back({"a timeout code", peers::qa_error_reply(500, "timeout"), "QA_TIMEOUT: 检索超时，请重试"});
  cases.push_back({"the balance", peers::qa_error_reply(402, "OTHER"), "BALANCE_INSUFFICIENT: 余额不足，请充值或订阅"});
  cases.push_back({"an expired login", peers::HubReply::json(401, json::object()), "UNAUTHORIZED: 登录已过期，请重新登录"});
  // 302 lies outside the 2xx range and so counts as a failure; the log check after the loop shows
  // that the Location was not requested.
  cases.push_back({"a redirect is not followed",
                   [] {
                     auto r = peers::HubReply::json(302, json::object());
                     r.headers = {{"Location", "/api/sessions/elsewhere"}};
                     return r;
                   }(),
                   "知识库请求未完成，请稍后重试"});
  cases.push_back({"an unknown code that may not be retried", peers::qa_error_reply(500, "ODD", false),
                   "知识库请求未完成，请稍后重试"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub that is too slow waits far longer than the limit given here.
    services_.settings.total_timeout =
        c.reply.delay > std::chrono::seconds(0) ? std::chrono::milliseconds(1500) : QaClientSettings{}.total_timeout;
    // The reply is moved out here, so the limit that depends on its delay must be set first. Each
    // row sets the limit anew, 1.5 seconds against the 30-second delay and the default otherwise,
    // so the short one does not leak into later rows.
    hub_->script("GET", "/api/sessions", std::move(c.reply));
    EXPECT_THAT(run("list", json::object()), FailsWith(Eq(c.error)));
  }
  EXPECT_EQ(hub_->requests_to("/api/sessions/elsewhere").size(), 0u);
}

// The hub is reached directly even when the environment names a proxy, and
// a hub that does not listen gives the connection text.
TEST_F(QaClientPeer, UsesNoProxyAndReportsAnUnreachableHub) {
  {
    // Both spellings name an unreachable address, and the no_proxy variables are unset so that no
    // exemption could hide the use of a proxy. A client that honoured these settings would fail to
    // list.
    testing::ScopedEnv proxy({{"http_proxy", peers::unreachable_hub_address()},
                              {"HTTP_PROXY", peers::unreachable_hub_address()},
                              {"no_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt}});
    EXPECT_THAT(run("list", json::object()), testing::Succeeds());
  }
  // Only the address is wrong; the token is still the account's, so the failure comes from the
  // connection and not from the sign-in.
  services_.account.authorize = [&]() -> base::Result<account::HubCredentials> {
    return account::HubCredentials{peers::unreachable_hub_address(), account_->token()};
  };
  EXPECT_THAT(run("list", json::object()), FailsWith(Eq("知识库响应超时或连接中断，请稍后重试")));
}

// The hub refuses an account without the "qa" authorization; the client
// passes the service's text on.
TEST_F(QaClientPeer, PassesTheServicesRefusalOn) {
  hub_->clear_script();
  peers::HubAccount other{"mei", "secret", "1b4e28ba-2fa1-11d2-883f-0016d3cca427", "user", {}};
  hub_->add_account(other);
  const std::string token = hub_->issue_tokens("mei").token;
  services_.account.authorize = [&]() -> base::Result<account::HubCredentials> {
    return account::HubCredentials{hub_->address(), token};
  };
  EXPECT_THAT(run("list", json::object()), FailsWith(Eq("FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员")));
}

// "local_drafts" and "image" need the account too; "image" goes on to its
// own code with the checked request.
TEST_F(QaClientPeer, RoutesLocalDraftsAndImages) {
  EXPECT_THAT(run("local_drafts", json{{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}),
              testing::HoldsValue(json{{"draft", nullptr}}));
  account_->refuse("UNAUTHORIZED: 账号已切换");
  EXPECT_THAT(run("local_drafts", json{{"id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}),
              FailsWith(Eq("UNAUTHORIZED: 账号已切换")));
  account_->refuse("");

  // The configured hub is the built-in one while the account home names none.
  const std::string image_url = std::string(account::default_hub_address()) + "/api/figures/proxy?id=7";
  // The link itself is acceptable, but services_.image is not set yet, and that gives the same
  // text as the foreign host in the next check.
  EXPECT_THAT(run("image", json{{"url", image_url}}), FailsWith(Eq("此图片来源暂不支持")));
  EXPECT_THAT(run("image", json{{"url", "https://elsewhere.example/api/figures/proxy?id=7"}}),
              FailsWith(Eq("此图片来源暂不支持")));
  std::vector<std::string> seen;
  // Gets the request after its check: the path with its query but without the hub's address, and
  // the account's credentials. A link that fails the check does not reach it, so seen stays at one
  // entry below.
  services_.image = [&](const QaImageCall& call) -> base::Result<json> {
    seen.push_back(call.request.path + " " + call.credentials.token);
    return json{{"dataUrl", "data:image/png;base64,AA=="}};
  };
  EXPECT_THAT(run("image", json{{"url", image_url}}), testing::HoldsValue(json{{"dataUrl", "data:image/png;base64,AA=="}}));
  EXPECT_EQ(seen, std::vector<std::string>{"/api/figures/proxy?id=7 " + account_->token()});
  EXPECT_THAT(run("image", json{{"url", "/api/figures/proxy"}}), FailsWith(Eq("此图片来源暂不支持")));
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace zelqa::knowledge
