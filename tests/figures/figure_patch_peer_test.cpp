/*
 * Drives figure_patch_task against a scripted test hub that stands in for the model bridge, and
 * compares both what the task sends and what it gives back. A test queues replies for the chat
 * path, calls the fixture's patch() and then reads the hub's recorded requests. Body faults must
 * show as a failure with no request recorded, while bridge and content faults show as a failure
 * after exactly one. The cancel flag is shared with the hub's callback, which sets it while the
 * task is still waiting.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "figures/figure_patch.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace std::chrono_literals;

// SetUp gives the bridge a URL ending in "/api/llm", and the task appends the rest, so this path
// and that URL have to change together.
constexpr std::string_view kChatPath = "/api/llm/chat/completions";
constexpr std::string_view kToken = "bridge-token-9";
// Expected when the bridge's answer is sound but the model's content inside it does not parse. A
// bridge answer that is itself unreadable has another text, listed in ReplyTable.
constexpr std::string_view kInvalidPatchText = "模型返回的局部修改格式无效，原图已保留";

// The instruction written out here, so that a change to it shows.
constexpr std::string_view kExpectedInstruction =
    "Return only JSON {patches:[{id,patch}]}. Edit ONLY supplied object IDs and ONLY requested "
    "attributes. Allowed patch keys: "
    "text,fill,stroke,strokeWidth,fontFamily,fontSize,fontWeight,fontStyle,textAnchor,"
    "letterSpacing,opacity,transform. "
    "Do not change unrequested attributes, scientific values, paths, IDs, locks, group structure "
    "or "
    "create/delete objects. Transform must be a valid SVG transform. Never invent data. If the "
    "request cannot be expressed with these properties, return {patches:[]}.";

// The content is a string inside the answer, so JSON passed here is escaped and gets parsed a
// second time by the task. ReplyTable also uses this bare body for its cut and redirected replies.
json chat_answer(std::string_view content) {
  return json{{"choices", json::array({json{{"finish_reason", "stop"},
                                            {"message", {{"content", content}}}}})}};
}

HubReply chat_reply(std::string_view content) { return HubReply::json(200, chat_answer(content)); }

// Gives one object, not a list: callers wrap it in an array, except the BodyLimits case that needs
// "objects" to be something else. Different numbers give different ids, such as "v0" and "v200".
json object_of(int i) {
  return json{
      {"id", "v" + std::to_string(i)}, {"tag", "text"}, {"text", "Panel A"}, {"fill", "black"}};
}

// GoogleTest builds a new fixture for each test, so a shortened time-out or a set cancel flag does
// not carry over to the next one.
class FigurePatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use hub without
    // checking it.
    ASSERT_TRUE(started) << started.error().message;
    hub = std::move(*started);
    bridge = {hub->address() + "/api/llm", std::string(kToken)};
  }

  // Reads the members at the time of the call, so a test has to change settings or cancelled
  // beforehand.
  base::Result<json> patch(const json& body) {
    return figure_patch_task(bridge, body, cancelled, settings);
  }

  std::unique_ptr<peers::TestHub> hub;
  agent::bridge::CompanyLlm bridge;
  // Shared and atomic because a hub callback keeps its own copy and sets the flag while the test's
  // thread is inside patch().
  FigureCancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  FigurePatchSettings settings;
};

// One request with the fixed instruction and the objects as compact JSON
// (members in ascending order), the prompt as received (an empty one too),
// no "max_tokens", the bridge's token; the model's JSON is answered as parsed.
TEST_F(FigurePatchTest, SendsTheInstructionAndObjects) {
  // The members are out of order on purpose: the request must carry them as fontSize, id,
  // parentId, tag, with the null kept.
  const json objects = json::parse(R"([{"tag":"text","id":"v1","parentId":null,"fontSize":16}])");
  const std::string patches = R"({"patches":[{"id":"v1","patch":{"fill":"red"}}]})";
  hub->script("POST", kChatPath, chat_reply(patches));
  EXPECT_THAT(patch({{"prompt", " red "}, {"objects", objects}, {"lang", "en"}}),
              HoldsValue(Eq(json::parse(patches))));
  auto sent = hub->requests_to(kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // Two spaces follow "Request:", one from the fixed text and one from the prompt " red ", whose
  // trailing space must survive as well.
  const std::string user =
      "Objects: [{\"fontSize\":16,\"id\":\"v1\",\"parentId\":null,\"tag\":\"text\"}]\n\nRequest:  "
      "red ";
  const json expected{
      {"messages", json::array({json{{"content", kExpectedInstruction}, {"role", "system"}},
                                json{{"content", user}, {"role", "user"}}})},
      {"model", "zelqa"},
      {"stream", false}};
  // Comparing the bytes rather than parsed JSON also pins member order and spacing, and shows that
  // "lang" is not passed on.
  EXPECT_EQ(sent[0].body, expected.dump());

  // Dropping the first request makes at(0) below refer to the one with the empty prompt.
  hub->clear_requests();
  hub->script("POST", kChatPath, chat_reply("{}"));
  EXPECT_THAT(patch({{"prompt", ""}, {"objects", objects}}), HoldsValue(Eq(json::object())));
  EXPECT_EQ(
      hub->requests_to(kChatPath).at(0).json()["messages"][1]["content"],
      "Objects: [{\"fontSize\":16,\"id\":\"v1\",\"parentId\":null,\"tag\":\"text\"}]\n\nRequest: ");
}

// The body's limits, checked before anything is sent: 1 to 200 objects of at
// most 160,000 bytes of compact JSON, and the prompt's limit.
TEST_F(FigurePatchTest, BodyLimits) {
  std::vector<json> two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred.push_back(object_of(i));
  std::vector<json> too_many = two_hundred;
  // Ids run from v0, so v200 is the 201st object. Each takes under 60 bytes, about 12,000 in all,
  // so only the count can refuse this list.
  too_many.push_back(object_of(200));
  // ["<text>"]: the compact text is the string's length plus 4.
  const json at_limit = json::array({std::string(160'000 - 4, 'o')});
  // 159,997 characters plus 4 make 160,001 bytes, one over the limit. The list has a single entry,
  // so the count plays no part.
  const json over_limit = json::array({std::string(160'000 - 3, 'o')});
  struct Case {
    std::string name;
    json body;
    std::string failure;  // empty: sent
  };
  // Each refused body has one fault only, so its text shows which check failed; the prompt cases,
  // for instance, carry a valid list of 200 objects.
  const std::vector<Case> cases = {
      {"200 objects", {{"prompt", "p"}, {"objects", two_hundred}}, ""},
      {"201 objects", {{"prompt", "p"}, {"objects", too_many}}, "所选对象过多，请缩小修改范围"},
      {"objects at the byte limit", {{"prompt", "p"}, {"objects", at_limit}}, ""},
      {"objects over the byte limit",
       {{"prompt", "p"}, {"objects", over_limit}},
       "所选对象过多，请缩小修改范围"},
      {"no objects", {{"prompt", "p"}}, "请选择可编辑对象"},
      {"empty objects", {{"prompt", "p"}, {"objects", json::array()}}, "请选择可编辑对象"},
      {"objects not a list", {{"prompt", "p"}, {"objects", object_of(1)}}, "请选择可编辑对象"},
      {"prompt over its limit",
       {{"prompt", std::string(16'001, 'p')}, {"objects", two_hundred}},
       "绘图内容过大"},
      {"no prompt", {{"objects", two_hundred}}, "绘图内容无效"},
      {"body not an object", json::array(), "绘图内容无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    // A refused body leaves its scripted reply unused, so the script is emptied to start each case
    // with exactly one.
    hub->clear_script();
    hub->script("POST", kChatPath, chat_reply("[]"));
    const auto answer = patch(c.body);
    if (c.failure.empty()) {
      EXPECT_THAT(answer, HoldsValue(Eq(json::array())));
      EXPECT_EQ(hub->count(kChatPath), 1u);
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(c.failure)));
      EXPECT_EQ(hub->count(kChatPath), 0u);
    }
  }
}

// The model's content is cleaned of a code fence and parsed as one JSON value
// of any shape; a fence naming "JSON" in capitals keeps that word and fails.
TEST_F(FigurePatchTest, FencesCleanedAndAnyValueParsed) {
  const std::string object = R"({"patches":[{"id":"v1","patch":{"text":"B"}}]})";
  struct Case {
    std::string name;
    std::string content;
    // An empty optional means failure, which keeps it distinct from any JSON value the model may
    // return.
    std::optional<json> answer;  // none: fails as invalid
  };
  // One unbroken run of closing backticks goes as a whole, here nine of them, but two runs on
  // separate lines leave text behind and fail. The ideographic space U+3000 counts as white space
  // around a fence. The 100,000 nested arrays are well-formed, so they must be refused for their
  // depth, as an ordinary failure.
  const std::vector<Case> cases = {
      {"json fence", "```json\n" + object + "\n```", json::parse(object)},
      {"bare with white space", " \n\t" + object + "\n  ", json::parse(object)},
      {"plain fence", "```\n" + object + "\n```", json::parse(object)},
      {"fence without line feeds", "```json" + object + "```", json::parse(object)},
      {"several closing fences", "```json\n" + object + "\n`````````", json::parse(object)},
      {"closing fences apart", "```json\n" + object + "\n```\n```", std::nullopt},
      {"fence around spaced text", "\u3000```json \n " + object + " \n ``` ", json::parse(object)},
      {"capital JSON", "```JSON\n" + object + "\n```", std::nullopt},
      {"empty patch list", R"({"patches":[]})", json{{"patches", json::array()}}},
      {"an array", "[1,2]", json::array({1, 2})},
      {"a number", "```json\n42\n```", json(42)},
      {"patches not a list", R"({"patches":"x"})", json{{"patches", "x"}}},
      {"last of a repeated key", R"({"a":1,"a":2})", json{{"a", 2}}},
      {"prose around the JSON", "Here you go: " + object, std::nullopt},
      {"trailing text", object + " thanks", std::nullopt},
      {"empty", "", std::nullopt},
      {"fence only", "```json\n```", std::nullopt},
      {"nested past any sensible depth", std::string(100'000, '[') + std::string(100'000, ']'),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->script("POST", kChatPath, chat_reply(c.content));
    const auto answer = patch({{"prompt", "p"}, {"objects", json::array({object_of(1)})}});
    if (c.answer) {
      EXPECT_THAT(answer, HoldsValue(Eq(*c.answer)));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(kInvalidPatchText)));
    }
  }
}

// Every way the bridge's answer can fail has its own text.
TEST_F(FigurePatchTest, ReplyTable) {
  // The redirect carries a usable chat answer, so the expected failure shows that the status
  // decides before the body is considered.
  HubReply redirect = HubReply::json(302, chat_answer("{}"));
  // The target is on the same hub, so following the redirect would show up in the count for that
  // path.
  redirect.headers = {{"Location", hub->address() + "/api/auth/status"}};
  // Here the head arrives and only the body hangs, which must give the invalid-answer text and not
  // the interrupted-connection text of a late head.
  HubReply stalled = chat_reply("{}");
  stalled.stall_body = 600s;
  struct Case {
    std::string name;
    HubReply reply;
    std::string failure;
  };
  // The texts follow the stage reached: no head, a status other than success, a body that is not
  // complete JSON, then JSON without text content.
  const std::vector<Case> cases = {
      {"dropped", HubReply::dropped(), "模型连接中断，原图已保留"},
      {"head later than the time-out", HubReply::late(600s), "模型连接中断，原图已保留"},
      {"401", HubReply::json(401, {{"error", "expired"}}), "模型修改未完成，原图已保留"},
      {"503", HubReply::text(503, "busy"), "模型修改未完成，原图已保留"},
      {"redirect not followed", redirect, "模型修改未完成，原图已保留"},
      {"html body", HubReply::text(200, "<!doctype html><title>502</title>"),
       "模型返回无效，原图已保留"},
      {"cut mid-body", HubReply::cut(200, chat_answer("{\"patches\":[]}")),
       "模型返回无效，原图已保留"},
      {"body stalled past the time-out", stalled, "模型返回无效，原图已保留"},
      {"no choices", HubReply::json(200, {{"id", "x"}}), "模型没有返回修改内容"},
      {"empty choices", HubReply::json(200, {{"choices", json::array()}}), "模型没有返回修改内容"},
      {"content not text",
       HubReply::json(200, {{"choices", json::array({{{"message", {{"content", nullptr}}}}})}}),
       "模型没有返回修改内容"},
      {"answer not an object", HubReply::json(200, json::array({1})), "模型没有返回修改内容"},
  };
  // Must be far below the 600 s delays, so that the late and stalled cases end by time-out.
  settings.client.request_timeout = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    hub->script("POST", kChatPath, c.reply);
    EXPECT_THAT(patch({{"prompt", "p"}, {"objects", json::array({object_of(1)})}}),
                FailsWith(Eq(c.failure)));
    // Exactly one request also shows that a failed exchange is not retried.
    EXPECT_EQ(hub->count(kChatPath), 1u);
    EXPECT_EQ(hub->count("/api/auth/status"), 0u);
  }
}

// A cancel while the model works ends the task with "FIGURE_CANCELLED" within
// a poll interval, without waiting for the model's answer.
TEST_F(FigurePatchTest, CancelWhileTheModelWorks) {
  HubReply silent = HubReply::late(600s);
  // Holds steady_clock ticks; 0 means the request never arrived.
  auto set_at = std::make_shared<std::atomic<std::int64_t>>(0);
  silent.on_arrival = [flag = cancelled, set_at] {
    // The time is stored before the flag, so the task cannot see the cancel while set_at is still
    // 0, and the latency covers the whole wait.
    set_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
    flag->store(true);
  };
  hub->script("POST", kChatPath, std::move(silent));
  const auto answer = patch({{"prompt", "p"}, {"objects", json::array({object_of(1)})}});
  // Taken before the checks so that their time is not counted.
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_THAT(answer, FailsWith(Eq("FIGURE_CANCELLED")));
  // Stops here if the callback never ran, since a start of 0 would make the latency below
  // meaningless.
  ASSERT_NE(set_at->load(), 0);
  // Rebuilds the time point from the raw count, which works because both sides use steady_clock's
  // own duration.
  const auto latency = ended - std::chrono::steady_clock::time_point(
                                   std::chrono::steady_clock::duration(set_at->load()));
  const auto ms = std::chrono::duration<double, std::milli>(latency).count();
  RecordProperty("cancel_latency_ms", std::to_string(ms));
  std::printf("cancel seen %.1f ms after it was set\n", ms);
  EXPECT_LT(latency, zelqa::testing::kHangLimit);
}

}  // namespace
}  // namespace zelqa::figures
