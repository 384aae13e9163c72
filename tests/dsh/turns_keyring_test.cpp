// The agent shell's turns as the desktop runs them: the installed shell, the
// real model bridge and the real `zelqa --auth-serve` for "lin", signed in
// with the test hub and a real Secret Service. Each case scripts the hub's
// model answers, runs one scenario of turn_scenarios.mjs (which drives the
// shell, the MCP probe and, for the page, Chromium) and then checks what
// reached the hub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app/runtime_locations.h"
#include "peers/hub_model_service.h"
#include "peers/signed_in_account.h"
#include "testing/run_process.h"
#include "testing/zelqa_exe.h"

namespace zelqa {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::HubReply;

constexpr const char* kPersona = "You are Zelqa 生信助手. Answer from the actual results.";
constexpr const char* kDenied = "The user denied this tool call; it did not run.";

using peers::own_answer_reply;
using peers::tool_calls_reply;

// The tool messages of a chat request, as (call id, text).
std::vector<std::pair<std::string, std::string>> tool_messages(const json& request) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& message : request.value("messages", json::array())) {
    if (message.value("role", "") == "tool") found.emplace_back(message.value("tool_call_id", ""), message.value("content", ""));
  }
  return found;
}

class ShellTurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
  }

  void script(std::vector<HubReply> replies) {
    for (auto& reply : replies) account_->hub().script("POST", peers::kHubChatPath, std::move(reply));
  }

  // Runs the scenario; answers the chat requests that reached the hub.
  std::vector<json> run(const std::string& scenario) {
    const app::RuntimeLocations runtime(std::filesystem::path(testing::zelqa_exe()).parent_path(), testing::source_path(""));
    std::map<std::string, std::optional<std::string>> env = {
        {"ZELQA_DSH_MODULES", runtime.component_dir("dsh-v2/node_modules").string()},
        {"ZELQA_BRIDGE_SCRIPT", (runtime.component_dir("scripts") / "company-llm.mjs").string()},
        {"ZELQA_MCP_PROBE", testing::source_path("tests/peers/mcp_probe_server.mjs")},
        {"ZELQA_EXE", testing::zelqa_exe()},
        {"ZELQA_ACCOUNT_HOME", account_->home().string()},
        {"KAVREL_HOME", account_->profile().string()},
    };
    auto outcome = testing::run_process(
        {testing::node_on_path(), testing::source_path("tests/dsh/turn_scenarios.mjs"), scenario},
        {.env = std::move(env), .timeout = testing::kNodeTestLimit});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.stdout_text << outcome.stderr_text;
    std::vector<json> bodies;
    for (const auto& request : account_->hub().requests_to(peers::kHubChatPath)) bodies.push_back(request.json());
    return bodies;
  }

  std::unique_ptr<peers::SignedInAccount> account_;
};

// The persona leads every request; the chosen model, else "zelqa", is asked
// for; the earlier exchange goes along with the next prompt.
TEST_F(ShellTurnsTest, AnswersStreamIntoTheConversation) {
  const auto requests = run("answer");
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request["messages"][0], json({{"role", "system"}, {"content", kPersona}}));
    EXPECT_EQ(request["stream"], true);
    EXPECT_NE(request.value("tool_choice", json()), "required");
  }
  EXPECT_EQ(requests[0]["model"], "zelqa");
  EXPECT_EQ(requests[1]["model"], "zelqa-high");
  EXPECT_EQ(requests[1]["messages"][2],
            json({{"role", "assistant"}, {"content", peers::expected_reply_text("差异表达 **分析** <img src=x onerror=alert(1)>")}}));
}

// The probes' tools are offered; approved results go back to the model with
// their call ids; a denied call reaches it as denied.
TEST_F(ShellTurnsTest, ToolCallsWaitForApprovalAndRunOnTheProbe) {
  script({tool_calls_reply(
              {{"mcp__probe__echo", {{"text", "探针"}}}, {"mcp__probe__dump_env", json::object()}}),
          own_answer_reply(), tool_calls_reply({{"mcp__probe__echo", {{"text", "不该运行"}}}}),
          own_answer_reply(), tool_calls_reply({{"mcp__slow__wait", {{"ms", 5000}}}}),
          own_answer_reply()});
  const auto requests = run("tools");
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::string> offered;
  for (const auto& tool : requests[0]["tools"]) offered.push_back(tool["function"]["name"]);
  // The servers' tools, and the shell's own literature search (the program's
  // "--chat-knowledge" mode), which a launch with the account folder offers.
  EXPECT_THAT(offered, ::testing::UnorderedElementsAre("mcp__probe__echo", "mcp__probe__dump_env", "mcp__probe__wait",
                                                       "mcp__slow__echo", "mcp__slow__dump_env", "mcp__slow__wait",
                                                       "literature_search"));
  const auto first = tool_messages(requests[1]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], std::make_pair(std::string("call_0"), std::string("echo: 探针")));
  EXPECT_EQ(first[1].first, "call_1");
  EXPECT_EQ(tool_messages(requests[3]).back(), std::make_pair(std::string("call_0"), std::string(kDenied)));
}

// A refusal for want of funds ends the turn with the hub's text and keeps it
// as "awaiting_funds"; "continue" asks the hub once more and finishes it.
TEST_F(ShellTurnsTest, BalanceRefusalKeepsTheTurnAwaitingFunds) {
  script({peers::balance_insufficient_reply(), own_answer_reply()});
  EXPECT_EQ(run("funds").size(), 2u);
}

// A stream cut half-way, or cut by the shell's end, keeps the turn as
// "interrupted_stream"; "continue" finishes the first.
TEST_F(ShellTurnsTest, BrokenStreamsKeepTheTurnForRecovery) {
  script({HubReply::cut_stream(), own_answer_reply(), HubReply::slow_stream(400ms)});
  EXPECT_EQ(run("cut").size(), 3u);
}

// "authActive" names the running turns and "authPause" stops and saves them.
TEST_F(ShellTurnsTest, PauseStopsAndSavesRunningTurns) {
  script({HubReply::slow_stream(400ms), HubReply::slow_stream(400ms)});
  EXPECT_EQ(run("pause").size(), 2u);
}

// The page in Chromium: stored selection, flow items and marks, Markdown as
// text, composer, approval hook, balance alert, reloads, a prompt sent while
// the page opens.
TEST_F(ShellTurnsTest, PageInChromium) {
  script({own_answer_reply(), own_answer_reply(),
          tool_calls_reply({{"mcp__probe__echo", {{"text", "run a tool"}}}}), own_answer_reply(),
          peers::balance_insufficient_reply(), own_answer_reply()});
  EXPECT_EQ(run("page").size(), 6u);
}

}  // namespace
}  // namespace zelqa
