#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "figures/drawing_command.h"
#include "figures/stat_plan.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

constexpr std::string_view kChatPath = "/api/llm/chat/completions";

class NoDialogs final : public DrawingDialogs {
 public:
  std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions) override {
    return std::nullopt;
  }
};

// The drawing command with its model frame in front of the test hub's model
// service, as the desktop wires it.
class StatPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub = std::move(*started);
    services.dialogs = std::make_shared<NoDialogs>();
    services.model.signed_in_user = [] { return base::Result<std::string>("user-1"); };
    services.model.bridge = [url = hub->address() +
                                   "/api/llm"]() -> base::Result<agent::bridge::CompanyLlm> {
      return agent::bridge::CompanyLlm{url, "bridge-token"};
    };
  }

  void answer_with(std::string content) {
    hub->script(
        "POST", kChatPath,
        HubReply::json(
            200, json{{"choices", json::array({json{{"finish_reason", "stop"},
                                                    {"message", {{"content", content}}}}})}}));
  }

  std::unique_ptr<peers::TestHub> hub;
  DrawingServices services;
};

// The view's table description, with members the model must not see.
const json kContext{
    {"columns",
     json::array(
         {{{"index", 1}, {"name", "group"}, {"type", "text"}, {"missing", 0}, {"rows", "a,b"}},
          {{"index", 2}, {"name", "value"}, {"type", "numeric"}, {"missing", 2}},
          {{"index", 3}, {"name", "patient"}, {"type", "text"}, {"missing", 0}}})},
    {"current", {{"kind", "box"}, {"x", 1}, {"y", 2}, {"options", {{"palette", "nature"}}}}}};

// One "stat_plan" call goes to the model with the statistics prompt and the
// checked context in the user text, and answers the model's fenced
// suggestion checked and rewritten in byte order.
TEST_F(StatPlanTest, AsksTheModelAndAnswersTheCheckedSuggestion) {
  answer_with(
      "```json\n{\"y\":2,\"x\":1,\"kind\":\"paired\",\"options\":{\"pairColumn\":3},"
      "\"explanation\":\"配对\"}\n```");
  const json body{{"prompt", "按病人配对"}, {"context", kContext.dump()}, {"lang", "en"}};
  EXPECT_THAT(
      drawing_dispatch(services, "stat_plan", body),
      HoldsValue(Eq(json{
          {"text",
           R"({"explanation":"配对","kind":"paired","options":{"pairColumn":3},"x":1,"y":2})"}})));

  const auto sent = hub->requests_to(kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  const json request = sent[0].json();
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["messages"][0]["content"], kStatPlanPrompt);
  const std::string context_text =
      R"({"columns":[{"index":1,"missing":0,"name":"group","type":"text"},)"
      R"({"index":2,"missing":2,"name":"value","type":"numeric"},)"
      R"({"index":3,"missing":0,"name":"patient","type":"text"}],)"
      R"("current":{"kind":"box","options":{"palette":"nature"},"x":1,"y":2}})";
  EXPECT_EQ(request["messages"][1]["content"],
            "当前图与修改记录：\n" + context_text + "\n本次要求：\n按病人配对");
}

// A context that fails its check ends the action before the model is asked;
// a suggestion that names a column of no such index is refused after it.
TEST_F(StatPlanTest, RefusesBadContextsBeforeAndBadSuggestionsAfterTheModel) {
  json repeated = kContext;
  repeated["columns"][2]["index"] = 2;
  answer_with("{\"kind\":\"box\",\"x\":1,\"y\":2}");
  EXPECT_THAT(
      drawing_dispatch(services, "stat_plan", {{"prompt", "p"}, {"context", repeated.dump()}}),
      FailsWith(Eq("数据列索引不能重复")));
  EXPECT_THAT(drawing_dispatch(services, "stat_plan", {{"prompt", "p"}}),
              FailsWith(Eq("绘图字段信息无效")));
  EXPECT_EQ(hub->count(kChatPath), 0u);
  hub->clear_script();

  answer_with("{\"kind\":\"scatter\",\"x\":1,\"y\":2,\"options\":{\"colorColumn\":4}}");
  EXPECT_THAT(drawing_dispatch(services, "stat_plan", {{"prompt", "p"}, {"context", kContext}}),
              FailsWith(Eq("绘图建议使用了不存在的数据列")));
  answer_with("{\"kind\":\"box\",\"x\":1,\"y\":2,\"code\":\"unlink('.')\"}");
  EXPECT_THAT(drawing_dispatch(services, "stat_plan", {{"prompt", "p"}, {"context", kContext}}),
              FailsWith(Eq("绘图建议包含不支持的操作")));
  EXPECT_EQ(hub->count(kChatPath), 2u);
}

}  // namespace
}  // namespace zelqa::figures
