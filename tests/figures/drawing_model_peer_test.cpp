#include "figures/drawing_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "figures/drawing_actions.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace std::chrono_literals;

constexpr std::string_view kChatPath = "/api/llm/chat/completions";
constexpr std::string_view kToken = "bridge-token-1";

// Who the access check answers, changed by the hub's thread mid-request.
class SignIn {
 public:
  base::Result<std::string> check() const {
    std::lock_guard lock(mutex_);
    if (user_.starts_with("UNAUTHORIZED")) return base::fail(user_);
    return user_;
  }
  void set(std::string user) {
    std::lock_guard lock(mutex_);
    user_ = std::move(user);
  }

 private:
  mutable std::mutex mutex_;
  std::string user_ = "user-1";
};

// The hub's model service stands behind the bridge's address: the frame's
// "/chat/completions" under it is the hub's chat path.
class DrawingModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub = std::move(*started);
    services.signed_in_user = [sign_in = sign_in] { return sign_in->check(); };
    services.bridge = [url = hub->address() + "/api/llm"]() -> base::Result<agent::bridge::CompanyLlm> {
      return agent::bridge::CompanyLlm{url, std::string(kToken)};
    };
  }

  base::Result<json> request(const json& body, std::string_view prompt = kDiagramPrompt) {
    return drawing_model_request(services, body, prompt, ModelFrameSteps::plain_context());
  }

  static HubReply reply_with(const json& choice) { return HubReply::json(200, json{{"choices", json::array({choice})}}); }

  std::shared_ptr<SignIn> sign_in = std::make_shared<SignIn>();
  std::unique_ptr<peers::TestHub> hub;
  DrawingModelServices services;
};

const json kBody{{"prompt", "画一个细胞"}, {"context", "{\"mode\":\"new\"}"}, {"lang", "en"}};

// The request is one non-streamed chat completion with the action's system
// prompt and the context and prompt joined in the user text, sent with the
// bridge's token; the answer is the reply's content unchanged.
TEST_F(DrawingModelTest, SendsOneCompletionAndAnswersItsContent) {
  const std::string content = "```json\n{\"title\":\"t\",\"nodes\":[]}\n```";
  hub->script("POST", kChatPath, reply_with({{"finish_reason", "stop"}, {"message", {{"content", content}}}}));
  EXPECT_THAT(request(kBody, kMoleculeStylePrompt), HoldsValue(Eq(json{{"text", content}})));

  const auto sent = hub->requests_to(kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kToken));
  const std::string expected_user = "当前图与修改记录：\n{\"mode\":\"new\"}\n本次要求：\n画一个细胞";
  const json expected{{"max_tokens", 8000},
                      {"messages", json::array({json{{"content", kMoleculeStylePrompt}, {"role", "system"}},
                                                json{{"content", expected_user}, {"role", "user"}}})},
                      {"model", "zelqa"},
                      {"stream", false}};
  // Members in ascending order of their names, as the writer puts them.
  EXPECT_EQ(sent[0].body, expected.dump());
}

struct ReplyCase {
  std::string name;
  HubReply reply;
  std::string failure;  // empty: answers kBody's content "ok"
};

// Every way the bridge's answer can fail gives its own text, in the order of
// the frame's checks; a redirect is answered, not followed.
TEST_F(DrawingModelTest, ReplyTable) {
  HubReply redirect = HubReply::json(302, json{{"choices", json::array()}});
  redirect.headers = {{"Location", hub->address() + std::string(kChatPath)}};
  HubReply late = reply_with({{"message", {{"content", "late"}}}});
  late.delay = 3s;
  const std::vector<ReplyCase> cases = {
      {"content", reply_with({{"finish_reason", "stop"}, {"message", {{"content", "ok"}}}}), ""},
      {"empty content", reply_with({{"message", {{"content", ""}}}}), "="},
      {"length with content", reply_with({{"finish_reason", "length"}, {"message", {{"content", "ok"}}}}),
       "图内容过多，请减少节点或分成多张图"},
      {"length without message", reply_with({{"finish_reason", "length"}}), "图内容过多，请减少节点或分成多张图"},
      {"content not text", reply_with({{"message", {{"content", json::array()}}}}), "未收到绘图内容"},
      {"null content", reply_with({{"message", {{"content", nullptr}}}}), "未收到绘图内容"},
      {"no message", reply_with({{"finish_reason", "stop"}}), "未收到绘图内容"},
      {"no choices", HubReply::json(200, json{{"id", "x"}}), "未收到绘图内容"},
      {"empty choices", HubReply::json(200, json{{"choices", json::array()}}), "未收到绘图内容"},
      {"choices not a list", HubReply::json(200, json{{"choices", {{"message", {{"content", "ok"}}}}}}),
       "未收到绘图内容"},
      {"reply not an object", HubReply::json(200, json::array()), "未收到绘图内容"},
      {"html page", HubReply::text(200, "<!doctype html><html><body>gateway</body></html>"), "模型回复不完整，请重试"},
      {"empty body", HubReply::text(200, "", "application/json"), "模型回复不完整，请重试"},
      {"redirect", redirect, "模型服务暂不可用，请检查账号服务状态后重试"},
      {"401", HubReply::json(401, json{{"error", {{"message", "bad token"}}}}), "模型服务暂不可用，请检查账号服务状态后重试"},
      {"503", HubReply::text(503, "busy"), "模型服务暂不可用，请检查账号服务状态后重试"},
      {"dropped", HubReply::dropped(), "绘图服务连接中断，请重试"},
      {"cut mid-body", HubReply::cut(200, json{{"choices", json::array({json{{"message", {{"content", "ok"}}}}})}}),
       "绘图服务连接中断，请重试"},
      {"slower than the limit", late, "绘图服务连接中断，请重试"},
  };
  services.timeout = 1s;
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    hub->script("POST", kChatPath, c.reply);
    const auto answer = request(kBody);
    if (c.failure.empty()) {
      EXPECT_THAT(answer, HoldsValue(Eq(json{{"text", "ok"}})));
    } else if (c.failure == "=") {
      EXPECT_THAT(answer, HoldsValue(Eq(json{{"text", ""}})));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(c.failure)));
    }
    EXPECT_EQ(hub->count(kChatPath), 1u);
  }
}

// An answer that arrives after the sign-in changed is not used, and the
// second access check's own failure is the answer; the account is asked again
// only after the reply came.
TEST_F(DrawingModelTest, SignInSwitchedDuringTheRequest) {
  struct Case {
    std::string name;
    std::string user_meanwhile;
    json choice;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"another user", "user-2", {{"message", {{"content", "ok"}}}}, "登录已变化，请重新生成"},
      {"another user, no content", "user-2", json::object(), "登录已变化，请重新生成"},
      {"signed out", "UNAUTHORIZED: 请登录", {{"message", {{"content", "ok"}}}}, "UNAUTHORIZED: 请登录"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in->set("user-1");
    HubReply reply = reply_with(c.choice);
    reply.on_arrival = [sign_in = sign_in, user = c.user_meanwhile] { sign_in->set(user); };
    hub->script("POST", kChatPath, std::move(reply));
    EXPECT_THAT(request(kBody), FailsWith(Eq(c.failure)));
  }
}

// The body is checked before the bridge is asked: the prompt's and context's
// limits (a text of exactly the limit passes), a blank prompt, the first
// access check and the bridge's own failure; nothing reaches the model then.
TEST_F(DrawingModelTest, RefusalsBeforeTheRequest) {
  struct Case {
    std::string name;
    json body;
    std::string failure;  // empty: the request is sent
  };
  const std::vector<Case> cases = {
      {"prompt at its limit", {{"prompt", std::string(16'000, 'p')}, {"context", ""}}, ""},
      {"prompt over its limit", {{"prompt", std::string(16'001, 'p')}, {"context", ""}}, "绘图内容过大"},
      {"context at its limit", {{"prompt", "p"}, {"context", std::string(160'000, 'c')}}, ""},
      {"context over its limit", {{"prompt", "p"}, {"context", std::string(160'001, 'c')}}, "绘图内容过大"},
      {"blank prompt", {{"prompt", " \n\t\u3000\u00a0"}, {"context", ""}}, "请填写绘图要求"},
      {"no context", {{"prompt", "p"}}, "绘图内容无效"},
      {"prompt not text", {{"prompt", 3}, {"context", ""}}, "绘图内容无效"},
      {"body not an object", json::array({"p"}), "绘图内容无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    hub->script("POST", kChatPath, reply_with({{"message", {{"content", "ok"}}}}));
    const auto answer = request(c.body);
    if (c.failure.empty()) {
      EXPECT_THAT(answer, HoldsValue(Eq(json{{"text", "ok"}})));
      EXPECT_EQ(hub->count(kChatPath), 1u);
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(c.failure)));
      EXPECT_EQ(hub->count(kChatPath), 0u);
      hub->clear_script();
    }
  }

  sign_in->set("UNAUTHORIZED: 账号已切换");
  EXPECT_THAT(request(kBody), FailsWith(Eq("UNAUTHORIZED: 账号已切换")));
  sign_in->set("user-1");
  services.bridge = []() -> base::Result<agent::bridge::CompanyLlm> { return base::fail("请等待对话服务启动"); };
  EXPECT_THAT(request(kBody), FailsWith(Eq("请等待对话服务启动")));
  EXPECT_EQ(hub->count(kChatPath), 0u);
}

}  // namespace
}  // namespace zelqa::figures
