#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "figures/figure_generate.h"
#include "figures/figure_svg.h"
#include "os/environment.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace std::chrono_literals;

constexpr std::string_view kModesPath = "/api/llm/modes";
constexpr std::string_view kChatPath = "/api/llm/chat/completions";
constexpr std::string_view kToken = "bridge-token-7";
constexpr std::string_view kUserId = "3f1d2c4b-5a69-4e7d-8c0b-1a2b3c4d5e6f";

constexpr std::string_view kSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=\"5\" "
    "height=\"5\"/></svg>";
constexpr std::string_view kPng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";
constexpr std::string_view kUnsafeSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"x()\"/>";
constexpr std::string_view kBudgetText =
    "This figure exceeds the model's request size; edit a smaller selection or simplify the figure";

// The model's fixed texts, written out here so that a change to either shows.
constexpr std::string_view kExpectedSystemText =
    "You are the Zelqa scientific figure editor. Return only one complete static SVG, without "
    "prose "
    "or code fences. Preserve source scientific values, axes, labels and plot contents unless the "
    "user explicitly supplies a correction. Never invent measurements or results. Keep existing "
    "panels, vector paths, editable text, original element IDs and grouping unless asked to change "
    "them. Embedded raster href values beginning #zelqa-embedded- are opaque original images: "
    "preserve each token exactly; never redraw or fabricate their contents. Perform layout, "
    "typography, colour, panel-label and annotation edits. Use only static SVG elements, embedded "
    "raster data or local #references: no scripts, event handlers, HTML, animation, external links "
    "or "
    "fonts. Set an explicit viewBox. On continuation return only the missing suffix, without "
    "repeating completed XML.";
constexpr std::string_view kExpectedContinuationText =
    "Continue exactly where the SVG was truncated. Return only the remaining suffix; do not repeat "
    "existing XML or restart the SVG.";

// Who the access check answers; the hub's thread changes it mid-request.
class SignIn {
 public:
  base::Result<records::User> check() const {
    if (on_check) on_check(++calls_);
    std::lock_guard lock(mutex_);
    if (id_.starts_with("UNAUTHORIZED")) return base::fail(id_);
    return records::User{id_, "someone", "user", {}};
  }
  // Called with the number of each check, from 1.
  std::function<void(int)> on_check;

  void set(std::string id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::atomic<int> calls_{0};
  std::string id_{kUserId};
};

json chat_answer(std::string_view content, std::string_view finish = "stop") {
  return json{{"choices", json::array({json{{"finish_reason", finish},
                                            {"message", {{"content", content}}}}})}};
}

HubReply chat_reply(std::string_view content, std::string_view finish = "stop") {
  return HubReply::json(200, chat_answer(content, finish));
}

// The hub stands behind the bridge's address: "/modes" and
// "/chat/completions" under it are scripted per test.
class FigureGenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub = std::move(*started);
    bridge = {hub->address() + "/api/llm", std::string(kToken)};
  }

  void script_modes(const json& modes = json::object()) {
    hub->script("GET", kModesPath, HubReply::json(200, modes));
  }

  base::Result<json> generate(const json& body) {
    return figure_generate_task(
        bridge, body, cancelled, [s = sign_in] { return s->check(); },
        records::User{std::string(kUserId), "someone", "user", {}}, settings);
  }

  // The messages of the `index`-th chat request.
  json sent_messages(std::size_t index = 0) const {
    const auto sent = hub->requests_to(kChatPath);
    if (index >= sent.size()) return nullptr;
    return sent[index].json().value("messages", json());
  }

  std::unique_ptr<peers::TestHub> hub;
  agent::bridge::CompanyLlm bridge;
  FigureCancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SignIn> sign_in = std::make_shared<SignIn>();
  FigureGenerateSettings settings;
};

// One edit: "/modes" is read first, then one chat completion carries the
// system message, the request message with the prompt exactly as received,
// the bridge's token and no proxy; the answer is the SVG twice.
TEST_F(FigureGenerateTest, OneEditSendsTheFixedMessagesAndAnswersTheSvgTwice) {
  const std::string dead_proxy = "http://127.0.0.1:9";
  const auto saved_proxy = os::get_env("http_proxy");
  os::set_env("http_proxy", dead_proxy);
  script_modes();
  hub->script("POST", kChatPath, chat_reply("Here it is:\n" + std::string(kSvg) + "\nDone."));
  const auto answer =
      generate({{"svg", kSvg}, {"prompt", "  make it blue"}, {"lang", "en"}, {"requestId", "x"}});
  if (saved_proxy)
    os::set_env("http_proxy", *saved_proxy);
  else
    os::unset_env("http_proxy");

  EXPECT_THAT(answer, HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
  const auto requests = hub->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kModesPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, kChatPath);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  const json expected{
      {"messages", json::array({json{{"content", kExpectedSystemText}, {"role", "system"}},
                                json{{"content", "Current figure:\n" + std::string(kSvg) +
                                                     "\nRequested changes:\n  make it blue"},
                                     {"role", "user"}}})},
      {"model", "zelqa"},
      {"stream", false}};
  EXPECT_EQ(requests[1].body, expected.dump());

  // An empty figure is sent without the SVG check: two line feeds meet.
  hub->clear_requests();
  script_modes();
  hub->script("POST", kChatPath, chat_reply(std::string(kSvg)));
  EXPECT_THAT(generate({{"prompt", "draw"}}), HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
  EXPECT_EQ(sent_messages().at(1).at("content"), "Current figure:\n\nRequested changes:\ndraw");
}

struct ModesCase {
  std::string name;
  json modes;
  std::optional<std::uint64_t> max_tokens;  // sent as "max_tokens"
  bool large_budget;                        // a request of about 1.05 MB passes
};

// The "/modes" answer sets the output limit and the request budget; unusable
// values, and an answer that is no object, leave the defaults (no
// "max_tokens", 1,048,576 bytes).
TEST_F(FigureGenerateTest, ModesLimits) {
  const std::vector<ModesCase> cases = {
      {"empty object", json::object(), std::nullopt, false},
      {"array answer", json::array({{{"maxOutputTokens", 5}}}), std::nullopt, false},
      {"output limit", {{"maxOutputTokens", 4096}}, 4096, false},
      {"output limit zero", {{"maxOutputTokens", 0}}, std::nullopt, false},
      {"output limit negative", {{"maxOutputTokens", -3}}, std::nullopt, false},
      {"output limit fractional", {{"maxOutputTokens", 10.5}}, std::nullopt, false},
      {"output limit as text", {{"maxOutputTokens", "4096"}}, std::nullopt, false},
      {"output limit at u64 max", {{"maxOutputTokens", UINT64_MAX}}, UINT64_MAX, false},
      {"larger budget", {{"maxRequestBytes", 2'000'000}}, std::nullopt, true},
      {"budget zero", {{"maxRequestBytes", 0}}, std::nullopt, false},
      {"budget negative", {{"maxRequestBytes", -2'000'000}}, std::nullopt, false},
      {"budget fractional", {{"maxRequestBytes", 2'000'000.5}}, std::nullopt, false},
  };
  // Pads the figure so that its request is just over the default budget.
  const std::string big_svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><desc>" +
                              std::string(1'050'000, 'd') + "</desc></svg>";
  for (const ModesCase& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    script_modes(c.modes);
    hub->script("POST", kChatPath, chat_reply(std::string(kSvg)));
    ASSERT_THAT(generate({{"svg", kSvg}, {"prompt", "p"}}),
                HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
    const json sent = hub->requests_to(kChatPath).at(0).json();
    if (c.max_tokens) {
      EXPECT_EQ(sent.value("max_tokens", json()), json(*c.max_tokens));
    } else {
      EXPECT_FALSE(sent.contains("max_tokens"));
    }

    hub->clear_requests();
    hub->clear_script();
    script_modes(c.modes);
    hub->script("POST", kChatPath, chat_reply(std::string(kSvg)));
    const auto big = generate({{"svg", big_svg}, {"prompt", "p"}});
    if (c.large_budget) {
      EXPECT_THAT(big, HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
    } else {
      EXPECT_THAT(big, FailsWith(Eq(kBudgetText)));
      EXPECT_EQ(hub->count(kChatPath), 0u);
    }
    hub->clear_script();
  }
}

// "/modes" is read before the body is looked at, so its failures come first
// even for an empty prompt; each failure has its own text.
TEST_F(FigureGenerateTest, ModesFailures) {
  HubReply redirect = HubReply::json(302, json::object());
  redirect.headers = {{"Location", hub->address() + "/api/auth/status"}};
  HubReply late = HubReply::late(600s);
  struct Case {
    std::string name;
    HubReply reply;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"dropped", HubReply::dropped(), "Cannot read model capabilities"},
      {"head later than the time-out", late, "Cannot read model capabilities"},
      {"401", HubReply::json(401, {{"error", "bad token"}}),
       "Model service is unavailable; check your account"},
      {"503", HubReply::text(503, "busy"), "Model service is unavailable; check your account"},
      {"redirect not followed", redirect, "Model service is unavailable; check your account"},
      {"html body", HubReply::text(200, "<!doctype html><html><body>gateway</body></html>"),
       "Invalid model capabilities"},
      {"cut mid-body",
       HubReply::cut(200, {{"maxRequestBytes", 5}, {"pad", std::string(4000, 'p')}}),
       "Invalid model capabilities"},
  };
  settings.client.request_timeout = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    hub->script("GET", kModesPath, c.reply);
    EXPECT_THAT(generate({{"prompt", ""}}), FailsWith(Eq(c.failure)));
    EXPECT_EQ(hub->count(kChatPath), 0u);
    EXPECT_EQ(hub->count("/api/auth/status"), 0u);
  }

  // Nothing listens at the bridge's address.
  std::string closed;
  {
    auto other = peers::TestHub::start();
    ASSERT_TRUE(other);
    closed = (*other)->address();
  }
  bridge.url = closed + "/api/llm";
  EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq("Cannot read model capabilities")));
}

// "history": only an array counts; more than 100 entries or more than
// 160,000 bytes of compact JSON fail even when every entry would be skipped;
// entries that are not a user's or assistant's text are skipped.
TEST_F(FigureGenerateTest, HistoryRules) {
  const json skipped = {{"role", "system"}, {"content", "x"}};
  const json kept_user = {{"role", "user"}, {"content", "earlier"}, {"extra", 1}};
  const json kept_assistant = {{"content", "done"}, {"role", "assistant"}};
  // Compact text of exactly 160,000 bytes: [" + text + "].
  const json at_limit = json::array({std::string(160'000 - 4, 'h')});
  const json over_limit = json::array({std::string(160'000 - 3, 'h')});
  struct Case {
    std::string name;
    std::optional<json> history;
    std::string failure;         // empty: the edit is sent
    json added = json::array();  // the messages between the system and the request message
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"null", json(nullptr), ""},
      {"object", json{{"role", "user"}, {"content", "x"}}, ""},
      {"kept and skipped in order",
       json::array({kept_user,
                    skipped,
                    {{"role", "user"}, {"content", 5}},
                    "text",
                    {{"role", "USER"}, {"content", "x"}},
                    {{"content", "no role"}},
                    kept_assistant}),
       "", json::array({json{{"content", "earlier"}, {"role", "user"}}, kept_assistant})},
      {"100 entries", json(std::vector<json>(100, skipped)), ""},
      {"101 skipped entries", json(std::vector<json>(101, skipped)),
       "Figure conversation is too large"},
      {"compact text at its limit", at_limit, ""},
      {"compact text over its limit", over_limit, "Figure conversation is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    hub->clear_script();
    script_modes();
    hub->script("POST", kChatPath, chat_reply(std::string(kSvg)));
    json body{{"prompt", "p"}};
    if (c.history) body["history"] = *c.history;
    const auto answer = generate(body);
    if (!c.failure.empty()) {
      EXPECT_THAT(answer, FailsWith(Eq(c.failure)));
      EXPECT_EQ(hub->count(kChatPath), 0u);
      continue;
    }
    ASSERT_THAT(answer, HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
    json messages = sent_messages();
    ASSERT_TRUE(messages.is_array());
    ASSERT_EQ(messages.size(), c.added.size() + 2);
    EXPECT_EQ(messages.front().at("role"), "system");
    EXPECT_EQ(messages.back().at("content"), "Current figure:\n\nRequested changes:\np");
    EXPECT_EQ(json(std::vector<json>(messages.begin() + 1, messages.end() - 1)), c.added);
  }
}

// The body is checked before any chat request: the prompt (blank, over its
// limit, missing), and a figure that fails the SVG check.
TEST_F(FigureGenerateTest, RefusalsBeforeTheChat) {
  struct Case {
    std::string name;
    json body;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"blank prompt", {{"prompt", " \n\t\u3000"}}, "Enter a figure editing request"},
      {"prompt over its limit", {{"prompt", std::string(16'001, 'p')}}, "绘图内容过大"},
      {"no prompt", {{"svg", kSvg}}, "绘图内容无效"},
      {"script in the figure",
       {{"prompt", "p"}, {"svg", kUnsafeSvg}},
       sanitize_svg(kUnsafeSvg).error().message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    script_modes();
    EXPECT_THAT(generate(c.body), FailsWith(Eq(c.failure)));
    EXPECT_EQ(hub->count(kModesPath), 1u);
    EXPECT_EQ(hub->count(kChatPath), 0u);
  }
  script_modes();
  hub->script("POST", kChatPath, chat_reply(kSvg));
  EXPECT_THAT(generate({{"prompt", std::string(16'000, 'p')}}),
              HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
}

// Every way the chat answer can fail has its text; nothing partial is answered.
TEST_F(FigureGenerateTest, ChatReplyTable) {
  HubReply redirect = HubReply::json(302, json::object());
  redirect.headers = {{"Location", hub->address() + "/api/auth/status"}};
  HubReply stalled = chat_reply(std::string(kSvg));
  stalled.stall_body = 600s;
  struct Case {
    std::string name;
    HubReply reply;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"dropped", HubReply::dropped(), "Figure model connection interrupted"},
      {"head later than the time-out", HubReply::late(600s), "Figure model connection interrupted"},
      {"401", HubReply::json(401, {{"error", "expired"}}),
       "Figure model service is unavailable; your current figure is unchanged"},
      {"503", HubReply::text(503, "overloaded"),
       "Figure model service is unavailable; your current figure is unchanged"},
      {"redirect not followed", redirect,
       "Figure model service is unavailable; your current figure is unchanged"},
      {"html body", HubReply::text(200, "<html><body>Bad gateway</body></html>"),
       "Incomplete model response"},
      {"cut mid-body", HubReply::cut(200, chat_answer(kSvg)), "Incomplete model response"},
      {"body stalled past the time-out", stalled, "Incomplete model response"},
      {"no choices", HubReply::json(200, {{"id", "c"}}), "The model did not return figure content"},
      {"empty choices", HubReply::json(200, {{"choices", json::array()}}),
       "The model did not return figure content"},
      {"content not text",
       HubReply::json(200, {{"choices", json::array({{{"message", {{"content", 3}}}}})}}),
       "The model did not return figure content"},
      {"answer not an object", HubReply::json(200, json::array()),
       "The model did not return figure content"},
      {"empty content", chat_reply(""),
       "The model made no further progress; your current figure is unchanged"},
      {"no svg, not cut off", chat_reply("I cannot do that."), "The model did not return an SVG"},
      {"unsafe svg", chat_reply(kUnsafeSvg), extract_reply_svg(kUnsafeSvg).error().message},
  };
  settings.client.request_timeout = 500ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    script_modes();
    hub->script("POST", kChatPath, c.reply);
    EXPECT_THAT(generate({{"prompt", "p"}, {"svg", kSvg}}), FailsWith(Eq(c.failure)));
    EXPECT_EQ(hub->count(kChatPath), 1u);
    EXPECT_EQ(hub->count("/api/auth/status"), 0u);
  }
}

// An answer cut off at "length" is continued: the next request ends with the
// assistant's piece and the continuation message, and the SVG is cut out of
// the pieces joined without a separator. A cut-off answer that already holds
// an SVG ends the exchanges.
TEST_F(FigureGenerateTest, LengthContinuation) {
  const std::string head =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><rect width=";
  const std::string tail = "\"5\" height=\"5\"/></svg>";
  script_modes();
  hub->script("POST", kChatPath, chat_reply(head, "length"));
  hub->script("POST", kChatPath, chat_reply(tail, "stop"));
  EXPECT_THAT(generate({{"prompt", "p"}}), HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
  ASSERT_EQ(hub->count(kChatPath), 2u);
  const json first = sent_messages(0);
  json expected = first;
  expected.push_back({{"content", head}, {"role", "assistant"}});
  expected.push_back({{"content", kExpectedContinuationText}, {"role", "user"}});
  EXPECT_EQ(sent_messages(1), expected);

  hub->clear_requests();
  script_modes();
  hub->script("POST", kChatPath, chat_reply(std::string(kSvg), "length"));
  EXPECT_THAT(generate({{"prompt", "p"}}), HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
  EXPECT_EQ(hub->count(kChatPath), 1u);

  // A piece that starts over, or repeats the end, stops the exchanges.
  struct Case {
    std::string name;
    std::string second;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"restart", std::string(kSvg),
       "The model restarted its SVG instead of continuing; your current figure is unchanged"},
      {"repeat", head, "The model made no further progress; your current figure is unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    script_modes();
    hub->script("POST", kChatPath, chat_reply(head, "length"));
    hub->script("POST", kChatPath, chat_reply(c.second, "length"));
    EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq(c.failure)));
    EXPECT_EQ(hub->count(kChatPath), 2u);
  }
}

// A model that keeps answering "length" with pieces that add text goes on
// until the request outgrows the model's budget.
TEST_F(FigureGenerateTest, EndlessContinuationEndsAtTheBudget) {
  script_modes({{"maxRequestBytes", 6000}});
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\"><desc>";
  hub->script("POST", kChatPath, chat_reply(head, "length"));
  // Each further piece adds 1,000 bytes to the request at least twice over.
  for (int i = 0; i < 40; ++i)
    hub->script("POST", kChatPath, chat_reply(std::string(1000, char('a' + i % 26)), "length"));
  EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq(kBudgetText)));
  const std::size_t sent = hub->count(kChatPath);
  EXPECT_GE(sent, 2u);
  EXPECT_LT(sent, 8u);
}

// Embedded images never reach the model: each travels as an opaque reference
// and is put back in the answer; a reference the model invents fails the
// edit, and one it drops leaves that image out.
TEST_F(FigureGenerateTest, ImagesHiddenAndRestored) {
  const std::string figure =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><image href=\"" +
      std::string(kPng) + "\" width=\"4\" height=\"4\"/></svg>";
  // The second answer is written once the first request shows the reference.
  const std::string head = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 10 10\"><g>";
  struct Case {
    std::string name;
    std::function<std::string(const std::string& reference)> tail;
    std::string failure;  // empty: succeeds
    bool image_kept = true;
  };
  const std::vector<Case> cases = {
      {"kept",
       [](const std::string& r) {
         return "<image href=\"" + r + "\" width=\"8\" height=\"8\"/></g></svg>";
       },
       ""},
      {"invented",
       [](const std::string&) {
         return "<image href=\"#zelqa-embedded-00000000-0000-4000-8000-000000000000\"/></g></svg>";
       },
       "The model changed an original image reference; your current figure is unchanged"},
      {"dropped",
       [](const std::string&) { return std::string("<rect width=\"1\" height=\"1\"/></g></svg>"); },
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->clear_requests();
    script_modes();
    HubReply first = chat_reply(head, "length");
    first.on_arrival = [hub = hub.get(), tail = c.tail] {
      const std::string body = hub->requests_to(kChatPath).back().body;
      // The system message names the prefix too; the figure comes after it.
      const std::size_t at = body.find(kHiddenImagePrefix, body.find("Current figure:"));
      const std::string reference = at == std::string::npos ? "" : body.substr(at, 52);
      hub->script("POST", kChatPath, chat_reply(tail(reference)));
    };
    hub->script("POST", kChatPath, std::move(first));
    const auto answer = generate({{"prompt", "p"}, {"svg", figure}});
    for (const auto& request : hub->requests_to(kChatPath)) {
      EXPECT_THAT(request.body, Not(HasSubstr("data:image")));
      EXPECT_THAT(request.body, HasSubstr("<image href=\\\"" + std::string(kHiddenImagePrefix)));
    }
    EXPECT_EQ(hub->count(kChatPath), 2u);
    if (!c.failure.empty()) {
      EXPECT_THAT(answer, FailsWith(Eq(c.failure)));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string svg = answer->at("svg");
    EXPECT_EQ(answer->at("text"), svg);
    EXPECT_EQ(svg.find(kPng) != std::string::npos, c.image_kept) << svg;
    EXPECT_EQ(svg.find(kHiddenImagePrefix), std::string::npos);
  }
}

// The account is checked before every chat request and after every answer:
// a sign-in that changed while the model worked fails the edit; a sign-out
// gives the check's own text; a changed account before the first chat request
// sends nothing to the model.
TEST_F(FigureGenerateTest, AccountChecks) {
  struct Case {
    std::string name;
    std::string meanwhile;
    std::string failure;
    std::string content{kSvg};
  };
  const std::vector<Case> cases = {
      {"another user", "9b6a4d8e-0000-4000-8000-000000000001",
       std::string(kFigureAccountChangedText)},
      {"signed out", "UNAUTHORIZED: 请登录", "UNAUTHORIZED: 请登录"},
      {"another user, unusable answer", "9b6a4d8e-0000-4000-8000-000000000001",
       std::string(kFigureAccountChangedText), "no figure here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in->set(std::string(kUserId));
    script_modes();
    HubReply reply = chat_reply(c.content);
    reply.on_arrival = [s = sign_in, who = c.meanwhile] { s->set(who); };
    hub->script("POST", kChatPath, std::move(reply));
    EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq(c.failure)));
  }

  hub->clear_requests();
  sign_in->set("9b6a4d8e-0000-4000-8000-000000000001");
  script_modes();
  EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq(kFigureAccountChangedText)));
  EXPECT_EQ(hub->count(kModesPath), 1u);
  EXPECT_EQ(hub->count(kChatPath), 0u);

  // The same check on its own: the signed-in id compared byte for byte.
  sign_in->set(std::string(kUserId));
  const FigureSignedInUser check = [s = sign_in] { return s->check(); };
  EXPECT_THAT(ensure_same_account(check, kUserId), HoldsValue(::testing::_));
  EXPECT_THAT(ensure_same_account(check, "3F1D2C4B-5A69-4E7D-8C0B-1A2B3C4D5E6F"),
              FailsWith(Eq(kFigureAccountChangedText)));
}

// A cancel is seen while a request is pending, within a poll interval, and
// the task ends with "FIGURE_CANCELLED" without waiting for the model; a cancel
// set before the task starts sends nothing at all.
TEST_F(FigureGenerateTest, CancelWhileTheModelWorks) {
  struct Case {
    std::string name;
    std::string_view path;
  };
  for (const Case& c : {Case{"during /modes", kModesPath}, Case{"during the chat", kChatPath}}) {
    SCOPED_TRACE(c.name);
    cancelled->store(false);
    if (c.path == kChatPath) script_modes();
    // Only the cancel can end this request before a hang's bound.
    HubReply silent = HubReply::late(600s);
    auto set_at = std::make_shared<std::atomic<std::int64_t>>(0);
    silent.on_arrival = [flag = cancelled, set_at] {
      set_at->store(std::chrono::steady_clock::now().time_since_epoch().count());
      flag->store(true);
    };
    hub->script(c.path == kModesPath ? "GET" : "POST", c.path, std::move(silent));
    const auto answer = generate({{"prompt", "p"}});
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_THAT(answer, FailsWith(Eq("FIGURE_CANCELLED")));
    ASSERT_NE(set_at->load(), 0);
    const auto latency = ended - std::chrono::steady_clock::time_point(
                                     std::chrono::steady_clock::duration(set_at->load()));
    const auto ms = std::chrono::duration<double, std::milli>(latency).count();
    RecordProperty("cancel_latency_ms", std::to_string(ms));
    std::printf("cancel seen %.1f ms after it was set (%s)\n", ms, c.name.c_str());
    EXPECT_LT(latency, zelqa::testing::kHangLimit);
  }

  hub->clear_requests();
  cancelled->store(true);
  EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq("FIGURE_CANCELLED")));
  EXPECT_EQ(hub->requests().size(), 0u);
}

// A cancel that comes after the answer was read still fails the edit: the
// flag is read once more before the task answers.
TEST_F(FigureGenerateTest, CancelAfterTheAnswer) {
  script_modes();
  hub->script("POST", kChatPath, chat_reply(kSvg));
  // The second check is the one right after the answer.
  sign_in->on_check = [flag = cancelled](int call) {
    if (call == 2) flag->store(true);
  };
  EXPECT_THAT(generate({{"prompt", "p"}}), FailsWith(Eq("FIGURE_CANCELLED")));
  EXPECT_EQ(hub->count(kChatPath), 1u);
}

}  // namespace
}  // namespace zelqa::figures
