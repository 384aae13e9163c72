// Research generation through the real company-model bridge (its script under
// Node, the session in a real Secret Service) in front of the test hub, whose
// chat path answers as each case scripts the model.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/access_check.h"
#include "agent/bridge/company_llm_test_support.h"
#include "research/research_command.h"
#include "research/research_prompt.h"
#include "testing/matchers.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using peers::HubReply;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

constexpr std::string_view kChatPath = "/api/llm/chat/completions";

// Serves as both the model's reply and the expected answer, so it has to pass through generation
// unchanged; the empty fields are spelled out because the whole value is compared.
const json kAnalysis{{"title", "图谱"},
                     {"summary", ""},
                     {"nodes",
                      {json{{"id", "n1"}, {"kind", "question"}, {"label", "Q"}, {"summary", ""},
                            {"basis", "hypothesis"}, {"evidenceIds", json::array()}}}},
                     {"edges", json::array()},
                     {"suggestions", json::array()}};

// One server-sent event; the blank line ends it.
std::string sse(const json& data) { return "data: " + data.dump() + "\n\n"; }

// Sends the text as two content deltas, so the reader has to join them before the JSON parses. The
// cut counts bytes, and dump() throws on a split UTF-8 character. With kAnalysis the keys are
// written in sorted order, which puts the non-ASCII title last, well past the middle.
HubReply stream_of(const std::string& text) {
  HubReply reply;
  reply.content_type = "text/event-stream";
  const std::size_t half = text.size() / 2;
  for (const std::string& part : {text.substr(0, half), text.substr(half)}) {
    reply.events.push_back(sse(json{{"choices", {json{{"index", 0}, {"delta", {{"content", part}}}}}}}));
  }
  // The end mark is not JSON, so it is written out instead of going through sse().
  reply.events.push_back("data: [DONE]\n\n");
  return reply;
}

class ResearchBridgeTest : public agent::testing::SignedInBridgeTest {
 protected:
  std::filesystem::path fs_project_;
};

// The bridge passes the request on and the reply back: a streamed analysis is
// answered; a refusal keeps its meaning; a stream the hub breaks off is an
// interruption.
TEST_F(ResearchBridgeTest, GenerationThroughTheBridge) {
  // Declared before the services, whose bridge callback holds a reference to it, so it outlives
  // them.
  agent::bridge::CompanyLlmSlot slot(real_bridge());
  fs_project_ = home() / "project";
  std::filesystem::create_directories(fs_project_);
  ResearchCommandServices services;
  services.root = paths_.root;
  services.generate.account.access_check = [this] { return account::ensure_hub_access(context_, paths_.root, ""); };
  services.generate.account.log_access = [](const records::User&, std::string_view) {};
  services.generate.account.now_ms = [] { return base::SystemClock::instance().unix_ms(); };
  // Starts the bridge on demand and hands over its address and token; a failed start is returned
  // as the callback's own error.
  services.generate.bridge = [this, &slot]() -> base::Result<ModelBridge> {
    TRY_ASSIGN(agent::bridge::CompanyLlm ready, agent::bridge::ensure_company_llm(slot, context_, paths_, {}));
    return ModelBridge{ready.url, ready.token};
  };
  services.updates = std::make_shared<ResearchUpdates>();
  // n fills the last digit of the request id, so it must stay a single digit: 1 gives an id ending
  // in 0001. Each case below uses its own.
  auto generate = [&](int n) {
    return research_command_run(services, "generate",
                                json{{"project", fs_project_.string()},
                                     {"requestId", "00000000-0000-4000-8000-00000000000" + std::to_string(n)},
                                     {"topic", "课题"},
                                     {"evidence", json::array()}});
  };

  hub_->script("POST", kChatPath, stream_of(kAnalysis.dump()));
  EXPECT_THAT(generate(1), HoldsValue(Eq(kAnalysis)));
  // Read before the next case adds requests, so a count of one means this generation called the
  // model once.
  const auto sent = hub_->requests_to(kChatPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["messages"], research_prompt("课题", {}, false)["messages"]);

  // The error code has to survive the bridge for the refusal to be reported as a context that is
  // too long.
  hub_->script("POST", kChatPath, HubReply::json(400, json{{"error", {{"code", "context_length_exceeded"}}}}));
  EXPECT_THAT(generate(2), FailsWith(Eq(kContextText)));

  // The same events as in the first case, so only the cut can turn the answer into an
  // interruption.
  HubReply cut = stream_of(kAnalysis.dump());
  cut.cut_events = true;
  hub_->script("POST", kChatPath, cut);
  EXPECT_THAT(generate(3), FailsWith(Eq(kInterruptedText)));
  agent::bridge::stop_company_llm(slot);
}

}  // namespace
}  // namespace zelqa::research
