// The agent RPC command as the page uses it, with "lin" signed in, the agent
// started by `dsh_start` and the real company-model bridge on the test hub:
// the order of its checks, the reasoning levels, and the methods answered
// from the agent home's files without the agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "account/access_check.h"
#include "base/read_file.h"
#include "testing/wait_limit.h"
#include "account/current_profile.h"
#include "app/project_account.h"
#include "agent/launch/dsh_start_fixture.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "peers/hub_model_service.h"
#include "peers/test_hub.h"

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;
using ::zelqa::testing::FailsWith;
using ::testing::Eq;
using ::zelqa::testing::HoldsValue;

class DshRpcTest : public testing::DshStartFixture {
 protected:
  void SetUp() override {
    DshStartFixture::SetUp();
    if (HasFatalFailure()) return;
    services_rpc_ = {.runtime = runtime_,
                     .company_llm = agent_->company_llm(),
                     .session = state_,
                     .current_profile_dir = account::current_profile_dir};
    services_rpc_.research_account.access_check = [context = account_context_, root = paths_.root] {
      return account::ensure_hub_access(*context, root, "");
    };
    services_rpc_.research_account.log_access = [](const records::User&, std::string_view) {};
    services_rpc_.research_account.now_ms = [] { return base::SystemClock::instance().unix_ms(); };
    services_rpc_.same_project_account = [context = account_context_, paths = paths_](const records::User& user) {
      return app::ensure_same_project_account(*context, paths, user);
    };
  }

  // Starts the agent and answers a new conversation's id in the workspace's project.
  std::string start_with_conversation() {
    const auto started = launch::start_dsh(*services_);
    EXPECT_THAT(started, zelqa::testing::Succeeds());
    url_ = running_dsh_url(*runtime_).value_or("");
    const auto created =
        dsh_method_call(url_, "session.create", {{"workspaceId", paths_.workspace.string()}});
    EXPECT_THAT(created, zelqa::testing::Succeeds());
    return created.value_or(json::object()).value("sessionId", "");
  }

  base::Result<json> rpc(std::string_view method, const json& payload) {
    return dsh_rpc_dispatch(services_rpc_, paths_, method, payload);
  }

  std::filesystem::path home_file(std::string_view folder, const std::string& name) const {
    return paths_.dsh_home / folder / name;
  }

  // Files of `folder` whose name ends in ".tmp".
  std::vector<std::string> temporaries(std::string_view folder) const {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.dsh_home / folder, error)) {
      if (entry.path().extension() == ".tmp") found.push_back(entry.path().filename());
    }
    return found;
  }

  // The hub's model list offering `levels` with `fallback` as the default.
  void offer_levels(const json& levels, const std::string& fallback) {
    json list = peers::model_list_reply();
    list["models"][0]["reasoning_levels"] = levels;
    list["models"][0]["default_reasoning"] = fallback;
    account_->hub().script("GET", peers::kHubModelsPath, peers::HubReply::json(200, list), 100);
  }

  DshRpcServices services_rpc_;
  std::string url_;
};

// The five local methods are answered before the allow-list; the others pass
// the path checks, then the allow-list. (The sign-in was checked by the
// command gate before the call came here; dsh_rpc_peer_test has that.)
TEST_F(DshRpcTest, OrderOfChecks) {
  const std::string id = start_with_conversation();
  struct Case {
    const char* method;
    json payload;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"workflow.other", json::object(), "此对话操作未授权"},
      {"server.other", {{"path", paths_.workspace.string()}}, "此对话操作未授权"},
      {"session.delete", {{"sessionId", id}}, "此对话操作未授权"},
      {"workflow.other", {{"path", "relative/folder"}}, "请选择完整的本机文件或文件夹路径"},
      {"session.other",
       {{"path", "relative"}, {"cwd", "/no/such/folder"}},
       "请选择完整的本机文件或文件夹路径"},
      {"session.other", {{"cwd", "/no/such/folder"}}, "所选路径不存在或无法访问"},
      {"session.list", {{"path", "relative"}}, "请选择完整的本机文件或文件夹路径"},
      // A project given by its folder is checked like `path`.
      {"session.create", {{"workspaceId", "data/project"}}, "请选择完整的本机文件或文件夹路径"},
      {"session.create", {{"workspaceId", "/no/such/project"}}, "所选路径不存在或无法访问"},
      {"workflow.select", {{"sessionId", id}}, "请选择流程"},
      {"research.handoff", json::object(), "研究交接内容不完整，请重新选择研究建议"},
      {"session.knowledgeStatus", {{"path", "relative"}}, "请选择对话"},
      {"session.nextPrompt", {{"sessionId", "a/b"}}, "对话编号不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.payload.dump());
    EXPECT_THAT(rpc(c.method, c.payload), FailsWith(c.expected));
  }
  // Members that are no texts are not paths.
  EXPECT_THAT(rpc("session.list", {{"path", 5}, {"cwd", nullptr}}), zelqa::testing::Succeeds());

  // The stored sign-in is this account's, not the other folder's.
  app::AppPaths other = paths_;
  other.root = temp_ / "another-account";
  std::filesystem::create_directories(other.root);
  EXPECT_THAT(dsh_rpc_dispatch(services_rpc_, other, "session.nextPrompt", {{"sessionId", id}}),
              FailsWith("账号已切换，请重新打开软件"));
  EXPECT_THAT(rpc("session.nextPrompt", {{"sessionId", id}}), HoldsValue(json(nullptr)));
}

// The selected level comes from the conversation's model, also when the
// company model no longer offers it, else from the modes' default; a level
// is set in the agent and in the session-modes file, replaced whole.
TEST_F(DshRpcTest, ReasoningLevels) {
  const std::string id = start_with_conversation();
  const json all = {"none", "low", "high", "max"};
  EXPECT_THAT(rpc("session.reasoning", {{"sessionId", id}}),
              HoldsValue(json({{"levels", all}, {"selected", "high"}})));
  EXPECT_THAT(rpc("session.reasoning", json::array()), FailsWith("请选择对话"));

  EXPECT_THAT(rpc("session.reasoningSet", {{"sessionId", id}, {"effort", "max"}}),
              HoldsValue(json({{"levels", all}, {"selected", "max"}})));
  const auto modes_file = home_file("session-modes", id + ".json");
  EXPECT_EQ(zelqa::testing::read_text(modes_file), R"({"effort":"max"})");
  ASSERT_THAT(rpc("session.reasoningSet", {{"sessionId", id}, {"effort", "low"}}),
              zelqa::testing::Succeeds());
  EXPECT_EQ(zelqa::testing::read_text(modes_file), R"({"effort":"low"})");
  EXPECT_EQ(temporaries("session-modes"), std::vector<std::string>{});

  offer_levels({"none", "high"}, "none");
  // The conversation's model says "low", which is no longer offered.
  EXPECT_THAT(rpc("session.reasoning", {{"sessionId", id}}),
              HoldsValue(json({{"levels", {"none", "high"}}, {"selected", "low"}})));
  EXPECT_THAT(rpc("session.reasoningSet", {{"sessionId", id}, {"effort", "max"}}),
              FailsWith("此推理模式暂不可用"));
  EXPECT_THAT(rpc("session.reasoningSet", {{"sessionId", id}, {"effort", "ultra"}}),
              FailsWith("推理模式无效"));
  EXPECT_THAT(rpc("session.reasoningSet", {{"sessionId", id}, {"effort", 1}}),
              FailsWith("推理模式无效"));
  EXPECT_EQ(zelqa::testing::read_text(modes_file), R"({"effort":"low"})");

  // Another conversation has no model of a level: the default.
  const auto other =
      dsh_method_call(url_, "session.create", {{"workspaceId", paths_.workspace.string()}});
  ASSERT_THAT(other, zelqa::testing::Succeeds());
  EXPECT_THAT(rpc("session.reasoning", {{"sessionId", (*other)["sessionId"]}}),
              HoldsValue(json({{"levels", {"none", "high"}}, {"selected", "none"}})));

  // With the bridge stopped its text comes before the effort's check.
  bridge::stop_company_llm(*agent_->company_llm());
  EXPECT_THAT(rpc("session.reasoningSet", {{"sessionId", id}, {"effort", "ultra"}}),
              FailsWith(std::string(bridge::kCompanyLlmNotRunningText)));
}

// The per-conversation files: their limits, their defaults without a file,
// the budget's reset written whole, and the context for the server tools.
TEST_F(DshRpcTest, FilesOfTheAgentHome) {
  const std::string id = start_with_conversation();
  const json payload{{"sessionId", id}};

  const auto status_file = home_file("knowledge-status", id + ".json");
  const std::string status = R"({"enabled": true, "status": "on"})";
  struct StatusCase {
    std::string text;
    json expected;
  };
  const json fallback{{"enabled", false}, {"status", "off"}};
  for (const StatusCase& c :
       {StatusCase{status + std::string(4095 - status.size(), ' '), json::parse(status)},
        StatusCase{status + std::string(4096 - status.size(), ' '), fallback},
        StatusCase{"[1, 2]", json::array({1, 2})}, StatusCase{"{", fallback}}) {
    SCOPED_TRACE(c.text.size());
    zelqa::testing::write_text(status_file, c.text);
    EXPECT_THAT(rpc("session.knowledgeStatus", payload), HoldsValue(c.expected));
  }

  EXPECT_THAT(rpc("server.files", payload), HoldsValue(json::array()));
  zelqa::testing::write_text(home_file("session-servers", id + ".json"), R"(["srv-b", "srv-a"])");
  EXPECT_THAT(rpc("server.files", payload), HoldsValue(json({"srv-b", "srv-a"})));

  const std::string padded = json{{"sessionId", id}, {"revision", "3"}, {"prompt", "继续"}}.dump();
  zelqa::testing::write_text(home_file("next-prompts", id + ".json"),
                             padded + std::string(4096 - padded.size(), ' '));
  EXPECT_THAT(rpc("session.nextPrompt", payload),
              HoldsValue(json({{"sessionId", id}, {"revision", "3"}, {"prompt", "继续"}})));
  zelqa::testing::write_text(home_file("next-prompts", id + ".json"),
                             padded + std::string(4097 - padded.size(), ' '));
  EXPECT_THAT(rpc("session.nextPrompt", payload), HoldsValue(json(nullptr)));

  const json zeroed{
      {"calls", 0}, {"failures", 0}, {"paused", false}, {"reported", false}, {"tokens", 0}};
  const auto budget_file = home_file("workflow-bindings", "budget-" + id + ".json");
  EXPECT_THAT(rpc("session.budget", payload), HoldsValue(json::object()));
  EXPECT_THAT(rpc("session.budgetReset", payload), HoldsValue(zeroed));
  EXPECT_EQ(zelqa::testing::read_text(budget_file), zeroed.dump());
  zelqa::testing::write_text(budget_file, R"({"calls": 7, "paused": true, "limit": 10})");
  json kept = zeroed;
  kept["limit"] = 10;
  EXPECT_THAT(rpc("session.budgetReset", payload), HoldsValue(kept));
  EXPECT_THAT(rpc("session.budget", payload), HoldsValue(kept));
  EXPECT_EQ(temporaries("workflow-bindings"), std::vector<std::string>{});
  zelqa::testing::write_text(budget_file, "null");
  EXPECT_THAT(rpc("session.budgetReset", payload), HoldsValue(zeroed));
  // Not JSON, or JSON that holds no members: refused, the file left as it is.
  for (const std::string damaged : {"{calls", "[1]", "7", "\"text\""}) {
    SCOPED_TRACE(damaged);
    zelqa::testing::write_text(budget_file, damaged);
    EXPECT_THAT(rpc("session.budgetReset", payload), FailsWith("消耗记录损坏，请联系管理员"));
    EXPECT_EQ(zelqa::testing::read_text(budget_file), damaged);
  }
  EXPECT_THAT(rpc("session.budget", {{"sessionId", 5}}), FailsWith("请选择对话"));

  // The manual context names the first project; a conversation's context
  // takes its title from the agent.
  const auto manual = rpc("server.context", json::object());
  ASSERT_THAT(manual, zelqa::testing::Succeeds());
  EXPECT_EQ((*manual)["sessionId"], "manual");
  EXPECT_EQ((*manual)["sessionName"], "页面提交");
  EXPECT_EQ((*manual)["projectName"], paths_.workspace.filename().string());
  ASSERT_THAT(dsh_method_call(url_, "session.rename", {{"sessionId", id}, {"title", " 基因表达 "}}),
              zelqa::testing::Succeeds());
  const auto named = rpc("server.context", payload);
  ASSERT_THAT(named, zelqa::testing::Succeeds());
  EXPECT_EQ((*named)["sessionName"], " 基因表达 ");
  EXPECT_EQ((*named)["projectId"], (*manual)["projectId"]);
  ASSERT_THAT(dsh_method_call(url_, "session.rename", {{"sessionId", id}, {"title", "  "}}),
              zelqa::testing::Succeeds());
  EXPECT_THAT(rpc("server.context", payload),
              HoldsValue(json({{"projectId", (*manual)["projectId"]},
                               {"projectName", (*manual)["projectName"]},
                               {"sessionId", id},
                               {"sessionName", "对话 " + id.substr(0, 8)}})));
  EXPECT_THAT(rpc("server.context", {{"sessionId", "a.b"}}), FailsWith("对话编号不正确"));
}

// The polled methods never call the agent: with the agent's address pointing
// at a recording server, only the passed-on method reaches it.
TEST_F(DshRpcTest, PolledMethodsNeverReachTheAgent) {
  const std::string id = start_with_conversation();
  auto recorder = peers::TestHub::start();
  ASSERT_TRUE(recorder) << recorder.error().message;
  runtime_->update_status(
      [&](records::DshStatus& status) { status.url = (*recorder)->address() + "/"; });
  for (const char* method : {"session.nextPrompt", "session.knowledgeStatus", "server.files"}) {
    SCOPED_TRACE(method);
    EXPECT_THAT(rpc(method, {{"sessionId", id}}), zelqa::testing::Succeeds());
  }
  EXPECT_EQ((*recorder)->requests().size(), 0U);
  EXPECT_FALSE(rpc("session.list", json::object()).has_value());
  EXPECT_FALSE((*recorder)->requests().empty());
}

// A research hand-off through the command with the started agent: once the
// workflow guard's beat says the agent takes research context, the whole task
// is kept beside it and the conversation accepts the queued summary; the same
// task again is accepted without a second record, other content under its
// request id is refused.
TEST_F(DshRpcTest, ResearchHandoffReachesTheConversation) {
  const std::string id = start_with_conversation();
  const auto marker = home_file("workflow-bindings", "ready.json");
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto text = base::read_whole_file(marker);
    if (text && text->find("\"researchContext\":true") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string request_id = "5d1c0e2a-7b3f-4c6d-9e8a-1f2b3c4d5e6f";
  json payload{{"sessionId", id},
               {"summary", "请继续执行：验证假设"},
               {"context", "# 任务\n步骤一"},
               {"requestId", request_id},
               {"project", paths_.workspace.string()}};
  const json accepted{{"accepted", true}, {"requestId", request_id}, {"sessionId", id}};
  EXPECT_THAT(rpc("research.handoff", payload), HoldsValue(Eq(accepted)));
  const auto record = paths_.dsh_home / "workflow-bindings" / "research-handoffs" / id / (request_id + ".json");
  const auto stored = base::read_whole_file(record);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(json::parse(*stored).value("context", ""), "# 任务\n步骤一");
  EXPECT_THAT(rpc("research.handoff", payload), HoldsValue(Eq(accepted)));
  EXPECT_EQ(base::read_whole_file(record).value_or(""), *stored);
  payload["context"] = "# 另一个任务";
  EXPECT_THAT(rpc("research.handoff", payload), FailsWith(Eq("此交接编号已对应其他研究任务，请重新选择建议")));
}

}  // namespace
}  // namespace zelqa::agent::rpc
