// `assistant_ask` through the real bridge and the test hub's model service,
// called as the gate calls it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/bridge/company_llm_test_support.h"
#include "agent/bridge/model_commands.h"
#include "command/command_test_support.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"

namespace zelqa::agent::bridge {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using namespace std::chrono_literals;

class AssistantAskTest : public testing::SignedInBridgeTest {
 protected:
  void SetUp() override {
    SignedInBridgeTest::SetUp();
    if (HasFatalFailure()) return;
    state_->paths = paths_;
    slot_ = std::make_shared<CompanyLlmSlot>(real_bridge());
    register_model_commands(table_, services(ModelCommandServices{}.answer_timeout));
  }

  // The commands' services over the real bridge, with the given limit for
  // the model's answer (the designed one unless a test says otherwise).
  ModelCommandServices services(std::chrono::milliseconds answer_timeout) {
    ModelCommandServices services;
    services.account = std::shared_ptr<account::AccountContext>(&context_, [](auto*) {});
    services.company_llm = slot_;
    services.session = state_;
    services.bridge_events = [] { return CompanyLlmEvents{}; };
    services.installed_dsh_version = [] { return "1.0.0"; };
    services.app_version = "2.0.1";
    services.answer_timeout = answer_timeout;
    return services;
  }

  command::CommandAnswer ask(json args) { return ask_through(table_, std::move(args)); }

  static command::CommandAnswer ask_through(command::CommandTable& table, json args) {
    command::testing::Answers answers;
    table.dispatch(
        command::CommandCall{"ui", "assistant_ask", std::move(args), answers.responder()},
        command::testing::inline_runner());
    return answers.only();
  }

  std::shared_ptr<app::AccountSession> state_ = std::make_shared<app::AccountSession>();
  std::shared_ptr<CompanyLlmSlot> slot_;
  command::CommandTable table_;
};

// The question reaches the model as "zelqa", whatever model the page names,
// with the guide prompt and the screen's context, and the reply comes back.
TEST_F(AssistantAskTest, AsksTheCompanyModelWithTheGuidePrompt) {
  struct Case {
    const char* model;
    const char* context;
  };
  for (const Case& c :
       {Case{"zelqa", "设置页：模型与服务"}, Case{"gpt-4o", ""}, Case{"", "首页"}}) {
    SCOPED_TRACE(c.model);
    hub_->clear_requests();
    EXPECT_THAT(
        ask(json{{"model", c.model}, {"question", "怎么导入数据？"}, {"context", c.context}}),
        HoldsValue(json(peers::expected_reply_text("怎么导入数据？"))));
    const auto sent = hub_->requests_to(peers::kHubChatPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].json(),
        json({{"model", "zelqa"},
              {"messages", json::array({json{{"role", "system"},
                                             {"content", std::string(kGuidePrompt) + c.context}},
                                        json{{"role", "user"}, {"content", "怎么导入数据？"}}})},
              {"max_tokens", 400},
              {"stream", false}}));
  }
}

// What the bridge answers decides the command's error text.
TEST_F(AssistantAskTest, BridgeAnswersTable) {
  struct Case {
    const char* name;
    HubReply reply;
    std::string error;
  };
  const Case cases[] = {
      {"exhausted balance", peers::balance_insufficient_reply(), "余额不足，请前往账号与支付"},
      {"refusal with a message",
       HubReply::json(
           429,
           json{{"ok", false}, {"error", {{"code", "RATE_LIMITED"}, {"message", "请求过于频繁"}}}}),
       "请求过于频繁"},
      {"refusal without a message", HubReply::json(500, json{{"ok", false}}), "对话服务暂不可用"},
      {"null content",
       HubReply::json(200,
                      json{{"choices", json::array({json{{"message", {{"content", nullptr}}}}})}}),
       "没有得到回答"},
      {"no choices", HubReply::json(200, json{{"choices", json::array()}}), "没有得到回答"},
      {"answer not JSON", HubReply::text(200, "<html>busy</html>", "text/html"),
       "对话响应不完整，请重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->script("POST", std::string(peers::kHubChatPath), c.reply);
    EXPECT_THAT(ask(json{{"model", "zelqa"}, {"question", "你好"}, {"context", ""}}),
                FailsWith(c.error));
    hub_->clear_script();
  }
}

// A model that does not answer within the command's own limit gives the
// "no answer" text: the hub holds its answer until only a hang would reach
// it, so how fast the machine is cannot decide the outcome.
TEST_F(AssistantAskTest, NoAnswerWithinTheLimit) {
  command::CommandTable table;
  register_model_commands(table, services(1s));
  hub_->script("POST", std::string(peers::kHubChatPath),
               HubReply::late(zelqa::testing::kHangLimit));
  EXPECT_THAT(ask_through(table, json{{"model", "zelqa"}, {"question", "你好"}, {"context", ""}}),
              FailsWith("对话服务暂不可用，请稍后重试"));
}

// A bridge that cannot start answers its own text; the access check's text
// passes unchanged.
TEST_F(AssistantAskTest, BridgeAndLoginFailuresPassThrough) {
  zelqa::testing::ScopedEnv silent{
      {"ZELQA_TEST_BRIDGE_OUTPUT", json::array({"starting\n"}).dump()}};
  CompanyLlmSlot scripted(scripted_bridge());
  // Through the same command body, with the scripted bridge's slot.
  command::CommandTable table;
  ModelCommandServices services;
  services.account = std::shared_ptr<account::AccountContext>(&context_, [](auto*) {});
  services.company_llm = std::shared_ptr<CompanyLlmSlot>(&scripted, [](auto*) {});
  services.session = state_;
  services.bridge_events = [] { return CompanyLlmEvents{}; };
  services.installed_dsh_version = [] { return "1.0.0"; };
  register_model_commands(table, std::move(services));
  command::testing::Answers answers;
  table.dispatch(command::CommandCall{"ui", "assistant_ask",
                                      json{{"model", "zelqa"}, {"question", "?"}, {"context", ""}},
                                      answers.responder()},
                 command::testing::inline_runner());
  EXPECT_THAT(answers.only(), FailsWith(std::string(kCompanyLlmStartFailedText)));
}

}  // namespace
}  // namespace zelqa::agent::bridge
