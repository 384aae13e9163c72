#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "figures/figure_actions.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::ElementsAre;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace std::chrono_literals;

constexpr std::string_view kModesPath = "/api/llm/modes";
constexpr std::string_view kChatPath = "/api/llm/chat/completions";
constexpr std::string_view kToken = "bridge-token-9";
constexpr std::string_view kRequestId = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="5" height="5"/></svg>)";

HubReply chat_reply(std::string_view content) {
  return HubReply::json(
      200,
      json{{"choices",
            json::array({json{{"finish_reason", "stop"}, {"message", {{"content", content}}}}})}});
}

// Who is signed in; the hub's thread changes it mid-request.
class SignIn {
 public:
  base::Result<records::User> check() const {
    std::lock_guard lock(mutex_);
    return records::User{.id = id_, .username = "someone"};
  }
  void set(std::string id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mutex_;
  std::string id_ = "alice-id";
};

// The figure actions with the real model edits, whose bridge is the test
// hub's model service.
class FigureActionsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub = std::move(*started);
    services->paths.root = dir.path();
    services->paths.logs = dir.path() / "logs";
    services->signed_in_user = [sign_in = sign_in] { return sign_in->check(); };
    services->bridge = [url = hub->address() +
                              "/api/llm"]() -> base::Result<agent::bridge::CompanyLlm> {
      return agent::bridge::CompanyLlm{url, std::string(kToken)};
    };
    services->dialogs = nullptr;
    services->requests = std::make_shared<FigureRequestRegistry>();
    services->clock = std::make_shared<base::ManualClock>();
    services->tasks = figure_tasks_of_this_program(services->paths, services->signed_in_user,
                                                   PdfHelperServices{});
  }

  base::Result<json> dispatch(std::string_view action, const json& body) const {
    return figure_dispatch(*services, action, body);
  }

  std::vector<json> audit_lines() const {
    std::vector<json> lines;
    std::ifstream in(services->paths.logs / "drawing-figure.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  zelqa::testing::TempDir dir;
  std::unique_ptr<peers::TestHub> hub;
  std::shared_ptr<SignIn> sign_in = std::make_shared<SignIn>();
  std::shared_ptr<FigureActionServices> services = std::make_shared<FigureActionServices>();
};

const json kGenerate{
    {"requestId", kRequestId}, {"prompt", "make it blue"}, {"svg", ""}, {"lang", "en"}};

// A whole-figure edit through the dispatcher reaches the model through the
// bridge with its token and answers the model's SVG; its audit line has no
// path.
TEST_F(FigureActionsPeerTest, GenerateAnswersTheModelsSvg) {
  hub->script("GET", kModesPath, HubReply::json(200, json::object()));
  hub->script("POST", kChatPath, chat_reply(kSvg));
  EXPECT_THAT(dispatch("figure_generate", kGenerate),
              HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
  const auto sent = hub->requests_to(kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].header("Authorization"), Eq("Bearer " + std::string(kToken)));
  ASSERT_EQ(audit_lines().size(), 1u);
  EXPECT_THAT(audit_lines()[0].at("ok"), Eq(true));
  EXPECT_THAT(audit_lines()[0].at("path"), Eq(nullptr));
}

// While the model works on a request, the same id is refused and a cancel
// through the dispatcher ends the edit with "FIGURE_CANCELLED" without waiting
// for the model; afterwards the id runs again.
TEST_F(FigureActionsPeerTest, CancelEndsTheRunningEdit) {
  hub->script("GET", kModesPath, HubReply::json(200, json::object()), 2);
  // Only the cancel can end this request before a hang's bound.
  HubReply silent = HubReply::late(600s);
  // The hub's thread fills these while the edit runs; the cancel can end the
  // edit before that thread has stored its answer, so they are read only
  // once it has.
  auto during = std::make_shared<std::vector<base::Result<json>>>();
  auto stored = std::make_shared<std::promise<void>>();
  auto all_stored = stored->get_future();
  silent.on_arrival = [services = services, during, stored] {
    during->push_back(figure_dispatch(*services, "figure_patch", kGenerate));
    during->push_back(figure_dispatch(*services, "figure_cancel", json{{"requestId", kRequestId}}));
    stored->set_value();
  };
  hub->script("POST", kChatPath, std::move(silent));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(dispatch("figure_generate", kGenerate), FailsWith(Eq("FIGURE_CANCELLED")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, zelqa::testing::kHangLimit);
  ASSERT_EQ(all_stored.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  ASSERT_EQ(during->size(), 2u);
  EXPECT_THAT((*during)[0], FailsWith(Eq("Figure request is already running")));
  EXPECT_THAT((*during)[1], HoldsValue(Eq(json{{"ok", true}})));

  hub->script("POST", kChatPath, chat_reply(kSvg));
  EXPECT_THAT(dispatch("figure_generate", kGenerate),
              HoldsValue(Eq(json{{"svg", kSvg}, {"text", kSvg}})));
}

// An object-level edit answers the model's JSON, cleaned of its code fence,
// only while the account that started it is still signed in.
TEST_F(FigureActionsPeerTest, PatchAnswersOnlyForTheSameAccount) {
  const json body{{"requestId", kRequestId},
                  {"prompt", "bold"},
                  {"objects", json::array({json{{"id", "t1"}, {"text", "A"}}})},
                  {"lang", "en"}};
  const std::string patches = R"({"patches":[{"id":"t1","patch":{"fontWeight":"bold"}}]})";
  hub->script("POST", kChatPath, chat_reply("```json\n" + patches + "\n```"));
  EXPECT_THAT(dispatch("figure_patch", body), HoldsValue(Eq(json::parse(patches))));

  HubReply answered = chat_reply(patches);
  answered.on_arrival = [sign_in = sign_in] { sign_in->set("bob-id"); };
  hub->script("POST", kChatPath, std::move(answered));
  EXPECT_THAT(dispatch("figure_patch", body),
              FailsWith(Eq("UNAUTHORIZED: Your sign-in has changed. Sign in again and retry.")));
  const auto lines = audit_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1].at("ok"), Eq(false));
  EXPECT_THAT(lines[1].at("userId"), Eq("alice-id"));
}

}  // namespace
}  // namespace zelqa::figures
