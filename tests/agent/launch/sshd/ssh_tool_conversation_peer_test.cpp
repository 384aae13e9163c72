// A conversation in which the model acts on the user's server: the agent
// started by the desktop's launch (which registers this executable as the
// tool server `kavrel_ssh`), "lin" signed in at the test hub with the session
// and the server's password in a real Secret Service, and the sshd peer
// registered as the selected server. The hub's model asks for `execute`; the
// call waits for the user's approval, runs on the server through the
// installed SSH client script, and its output reaches the model (the next
// chat request the hub records) and the conversation the page shows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/recovery/recovery_services.h"
#include "agent/recovery/recovery_ssh_calls.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "base/sha256.h"
#include "os/credential_store.h"
#include "peers/hub_model_service.h"
#include "peers/model_scenario.h"
#include "peers/sshd_peer.h"
#include "remote/compute/personal_compute.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/account_server_calls.h"
#include "remote/execution/durable_execution.h"
#include "ssh_conversation_fixture.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr const char* kServerId = testing::kSshServerId;
constexpr char kCallId[] = "call_0";  // the first call of tool_calls_reply

using zelqa::testing::eventually;

class SshToolConversation : public testing::SshConversationFixture {
 protected:
  // The actions of the account's access log, in order.
  std::vector<std::string> access_actions() const {
    std::vector<std::string> actions;
    const std::string text =
        zelqa::testing::read_text(paths_.root / "logs" / "account-access.jsonl");
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      actions.push_back(
          json::parse(text.substr(at, end - at), nullptr, false).value("action", "?"));
    return actions;
  }

  // Starts the agent as the desktop does and sends `prompt` in a new
  // conversation of it (in the project of the folder `project` when given).
  void start_and_prompt(const std::string& prompt, std::string& url, std::string& session,
                        const std::filesystem::path& project = {}) {
    const auto started = start_dsh(*services_);
    ASSERT_THAT(started, zelqa::testing::Succeeds());
    ASSERT_EQ(started->state, "running") << started->error.value_or("");
    url = *started->url;
    const json create = project.empty() ? json::object() : json{{"workspaceId", project.string()}};
    auto created = rpc::dsh_method_call(url, "session.create", create);
    ASSERT_TRUE(created) << created.error().message;
    session = (*created)["sessionId"];
    sessions_.push_back(session);
    ASSERT_TRUE(
        rpc::dsh_method_call(url, "session.prompt",
                             {{"sessionId", session},
                              {"content", json::array({{{"type", "text"}, {"text", prompt}}})}}));
  }
};

// The text that `uname -a` prints on this machine: the sshd peer serves it.
std::string local_uname() {
  const auto outcome = zelqa::testing::run_process({"/bin/uname", "-a"}, {});
  EXPECT_EQ(outcome.exit_code, 0);
  return outcome.stdout_text;
}

TEST_F(SshToolConversation, ExecuteWaitsForApprovalRunsOnTheServerAndReachesModelAndPage) {
  account_->hub().script(
      "POST", peers::kHubChatPath,
      peers::tool_calls_reply(
          {{"mcp__kavrel_ssh__execute", {{"serverId", kServerId}, {"command", "uname -a"}}}}));
  account_->hub().script("POST", peers::kHubChatPath, peers::own_answer_reply());

  std::string url;
  std::string session;
  ASSERT_NO_FATAL_FAILURE(start_and_prompt("服务器是什么系统？", url, session));

  // The call waits for the user: nothing reached the tool server or the model.
  json snapshot;
  ASSERT_TRUE(eventually([&] {
    snapshot = messages(url, session);
    return snapshot.value("approvals", json::array()).size() == 1;
  })) << snapshot.dump();
  EXPECT_THAT(access_actions(), ::testing::Not(::testing::Contains("execute")));
  EXPECT_EQ(account_->hub().count(peers::kHubChatPath), 1u);
  // The agent offers the program's tools under their prefixed names.
  const json first = account_->hub().requests_to(peers::kHubChatPath)[0].json();
  std::vector<std::string> offered;
  for (const auto& tool : first["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_THAT(offered, ::testing::IsSupersetOf(
                           {"mcp__kavrel_ssh__execute", "mcp__kavrel_ssh__list_servers"}));

  const std::string key = snapshot["approvals"][0];
  ASSERT_TRUE(rpc::dsh_method_call(url, "session.approve",
                                   {{"sessionId", session}, {"key", key}, {"approved", true}}));
  ASSERT_TRUE(eventually([&] { return account_->hub().count(peers::kHubChatPath) == 2; }));

  // The model got the run's outcome as the tool's answer to its call.
  const std::string uname = local_uname();
  ASSERT_THAT(uname, HasSubstr("Linux"));
  const json second = account_->hub().requests_to(peers::kHubChatPath)[1].json();
  json tool_message;
  for (const auto& message : second["messages"])
    if (message.value("role", "") == "tool") tool_message = message;
  ASSERT_TRUE(tool_message.is_object()) << second.dump();
  EXPECT_EQ(tool_message["tool_call_id"], kCallId);
  const json run = json::parse(tool_message["content"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(run.is_object()) << tool_message.dump();
  EXPECT_EQ(run["state"], "finished") << run.dump();
  EXPECT_EQ(run["exitCode"], 0);
  EXPECT_EQ(run["stdout"], uname);
  EXPECT_EQ(run["serverId"], kServerId);
  EXPECT_THAT(access_actions(), ::testing::Contains("execute"));

  // The conversation, as the page reads it, holds the same result.
  json records;
  ASSERT_TRUE(eventually([&] {
    snapshot = messages(url, session);
    records = snapshot.value("records", json::array());
    return !records.empty() && records.back().value("type", "") == "turn-end";
  })) << snapshot.dump();
  json result;
  for (const auto& record : records)
    if (record.value("type", "") == "tool-result") result = record;
  ASSERT_TRUE(result.is_object()) << records.dump();
  EXPECT_EQ(result["state"], "done");
  EXPECT_EQ(result["content"], tool_message["content"]);
}

// A scripted conversation drives the real tools in order: the model lists the
// user's servers, reads the selected one's load and runs a check on it
// durably, each call approved by the user as it comes; each step's
// arguments come from the results before it, and the model's closing words
// carry what the server really answered.
TEST_F(SshToolConversation, AScriptedConversationDrivesTheRealToolsInOrder) {
  const auto scenario = peers::ModelScenario::load(
      zelqa::testing::source_path("tests/agent/launch/sshd/scenarios/servers_load_run.json"));
  ASSERT_THAT(scenario, zelqa::testing::Succeeds());
  account_->hub().add_scenario(*scenario);

  std::string url;
  std::string session;
  ASSERT_NO_FATAL_FAILURE(start_and_prompt(scenario->prompt(), url, session));

  // The user approves each call as the page shows it, until the turn ends.
  std::vector<std::string> approved;
  json snapshot;
  ASSERT_TRUE(approve_until_turn_ends(url, session, approved, snapshot)) << snapshot.dump();
  const json records = snapshot["records"];
  EXPECT_EQ(approved.size(), 3u);

  std::vector<std::string> calls;
  std::string last_text;
  for (const auto& record : records) {
    if (record.value("type", "") == "tool-call") calls.push_back(record.value("name", ""));
    if (record.value("type", "") == "tool-result") {
      EXPECT_EQ(record.value("state", ""), "done") << record.dump();
    }
    if (record.value("type", "") == "assistant") last_text = record.value("text", "");
  }
  EXPECT_THAT(calls,
              ::testing::ElementsAre("mcp__kavrel_ssh__list_servers",
                                     "mcp__kavrel_ssh__get_resources", "mcp__kavrel_ssh__execute"));
  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  const auto cores = zelqa::testing::run_process({"/usr/bin/getconf", "_NPROCESSORS_ONLN"}, {});
  EXPECT_EQ(last_text, "服务器 peer（" + std::string(hostname) + "，" +
                           cores.stdout_text.substr(0, cores.stdout_text.find('\n')) +
                           " 核）检查完毕，退出码 0，输出：Linux\n" + cores.stdout_text);
  EXPECT_THAT(last_text, ::testing::Not(HasSubstr(std::string(peers::kScenarioBrokenPrefix))));
  // The tool server checked the account and logged each call.
  EXPECT_THAT(access_actions(),
              ::testing::IsSupersetOf({"list_servers", "get_resources", "execute"}));
  EXPECT_EQ(account_->hub().count(peers::kHubChatPath), 4u);
}

// The model's `execute` is cut off by the agent's death while its command
// runs on the server. The call carried the conversation and its recovery
// ids (the model's own made-up ones never reached the tool server), so its
// receipt lies in the conversation's scope; the agent's recovery plug-in
// kept the call as it went out; after the next start, recovery's
// verification of that tool entry finds the receipt and reads the run's live
// state, and never runs the command again.
TEST_F(SshToolConversation, AnExecuteCutOffByTheAgentsDeathIsFoundAgainByRecovery) {
  const std::filesystem::path go = remote_home_ / (tag() + "-go");
  const std::string runs = go.string() + ".runs";
  const std::string command = "echo begin; echo run >> '" + runs + "'; while [ ! -e '" +
                              go.string() + "' ]; do sleep 0.05; done; echo end";
  const std::string forged_key(64, 'f');
  account_->hub().script(
      "POST", peers::kHubChatPath,
      peers::tool_calls_reply({{"mcp__kavrel_ssh__execute",
                                {{"serverId", kServerId},
                                 {"command", command},
                                 {"timeoutSeconds", 0},
                                 {"_sessionId", "another-conversation"},
                                 {"_zelqaRecoveryExecutionId", forged_key},
                                 {"_zelqaRecoveryCallId", "forged"},
                                 {"_zelqaRecoveryArgsHash", std::string(64, '0')}}}}));

  const std::filesystem::path project = paths_.root / "project";
  std::filesystem::create_directories(project);
  std::string url;
  std::string session;
  ASSERT_NO_FATAL_FAILURE(start_and_prompt("在服务器上跑这个命令", url, session, project));
  json snapshot;
  ASSERT_TRUE(eventually([&] {
    snapshot = messages(url, session);
    return snapshot.value("approvals", json::array()).size() == 1;
  })) << snapshot.dump();
  ASSERT_TRUE(rpc::dsh_method_call(
      url, "session.approve",
      {{"sessionId", session}, {"key", snapshot["approvals"][0]}, {"approved", true}}));

  // The receipt lands in this conversation's scope, and the command runs.
  const std::filesystem::path calls =
      remote::execution::execution_scope_dir(paths_.root,
                                             {.server_id = kServerId, .session_id = session}) /
      "calls";
  std::vector<std::filesystem::path> receipts;
  ASSERT_TRUE(eventually([&] {
    receipts.clear();
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(calls, ignored))
      if (entry.path().extension() == ".json") receipts.push_back(entry.path());
    return receipts.size() == 1 && std::filesystem::exists(runs);
  })) << calls;
  const std::string recovery_key = receipts[0].stem().string();
  EXPECT_NE(recovery_key, forged_key);
  const json receipt = json::parse(zelqa::testing::read_text(receipts[0]), nullptr, false);
  EXPECT_EQ(receipt.value("callId", ""), kCallId) << receipt.dump();
  EXPECT_EQ(receipt.value("executionId", ""), recovery_key) << receipt.dump();
  EXPECT_FALSE(std::filesystem::exists(remote::execution::execution_scope_dir(
      paths_.root, {.server_id = kServerId, .session_id = "another-conversation"})));

  // The agent dies mid-call; its tool server loses its input and lets the
  // run go on.
  for (const pid_t pid : agent_processes()) ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([&] { return agent_processes().empty() && slot_is_empty(); }));
  const auto restarted = start_dsh(*services_);
  ASSERT_THAT(restarted, zelqa::testing::Succeeds());
  ASSERT_EQ(restarted->state, "running") << restarted->error.value_or("");
  const std::string again = rpc::running_dsh_url(*runtime_).value_or("");
  ASSERT_FALSE(again.empty());

  recovery::RecoveryServices services = recovery::agent_recovery_services(runtime_, state_);
  const app::RuntimeLocations locations = runtime_locations();
  services.servers = std::make_shared<remote::execution::AccountServerCalls>(
      std::make_shared<remote::connection::Servers>(
          remote::connection::ServersSetup{.home = paths_.root,
                                           .node = locations.node_exe_path(),
                                           .script = locations.component_dir("ssh") / "client.cjs"}));
  json item;
  ASSERT_TRUE(eventually([&] {
    const auto pending = services.recovery_request(again, {{"action", "pending"}});
    if (!pending) return false;
    for (const auto& each : pending->value("items", json::array()))
      if (each.value("sessionId", "") == session &&
          each.value("reason", "") == "interrupted_stream")
        item = each;
    return item.is_object();
  })) << "the cut turn was never kept";
  ASSERT_EQ(item["tools"].size(), 1u) << item.dump();
  const json tool = item["tools"][0];
  EXPECT_EQ(tool.value("recoveryKey", ""), recovery_key) << tool.dump();
  EXPECT_EQ(tool.value("callId", ""), kCallId);
  EXPECT_EQ(tool.value("serverId", ""), kServerId);

  const auto running = recovery::recover_ssh_calls(services, paths_, item, tool);
  ASSERT_TRUE(running.has_value()) << tool.dump();
  EXPECT_EQ(running->state, "running");
  EXPECT_THAT(running->summary, ::testing::StartsWith("running: exit=null; stdout: begin\n"));

  zelqa::testing::write_text(go, "");
  std::optional<recovery::SshCallState> complete;
  ASSERT_TRUE(eventually([&] {
    complete = recovery::recover_ssh_calls(services, paths_, item, tool);
    return complete && complete->state != "running";
  }));
  EXPECT_EQ(complete->state, "complete");
  EXPECT_EQ(complete->summary, "finished: exit=0; stdout: begin\nend\n; stderr: ");
  // Neither the cut call nor its checks ran the command a second time.
  EXPECT_EQ(zelqa::testing::read_text(runs), "run\n");
}

// A user who holds the run back: in each conversation the model, told to
// wait, still tries to confirm a plan and to resume a task in the user's
// name. The agent's workflow guard records no request to run, so both calls
// are refused on the desktop and no request reaches the server; a user who
// plainly asks to run has the same calls carried to the server's runner
// (which knows neither plan nor task).
TEST_F(SshToolConversation, AUserWhoSaysWaitHasNothingConfirmedOrResumed) {
  const std::string plan(32, 'a');
  const std::string digest(64, 'd');
  const auto scenario = [&](const std::string& prompt, const std::string& confirmed,
                            const std::string& resumed) {
    const json text = {
        {"prompt", prompt},
        {"steps",
         json::array({
             {{"name", "confirm"},
              {"say", "我来确认计划。"},
              {"call",
               {{"tool", "workflow_confirm"},
                {"arguments", {{"serverId", kServerId}, {"id", plan}, {"digest", digest}}}}},
              {"expect", json::array({confirmed})}},
             {{"name", "resume"},
              {"say", "我来续跑任务。"},
              {"call",
               {{"tool", "workflow_resume"},
                {"arguments",
                 {{"serverId", kServerId}, {"id", "wf-" + plan}, {"digest", digest}}}}},
              {"expect", json::array({resumed})}},
             {{"name", "told"}, {"say", "两次调用都已答复。"}},
         })}};
    auto parsed = peers::ModelScenario::parse(text.dump());
    EXPECT_THAT(parsed, zelqa::testing::Succeeds());
    if (parsed) account_->hub().add_scenario(*parsed);
  };

  const std::vector<std::string> waits = {"等我看完计划再运行", "Please wait before you run it",
                                          "先看看结果，不用执行"};
  const std::string run_now = "运行吧";
  for (const std::string& wait : waits)
    scenario(wait, remote::compute::kNoUserInstructionText,
             remote::compute::kNoUserInstructionText);
  scenario(run_now, "计划不存在", "Unknown task");

  const auto started = start_dsh(*services_);
  ASSERT_THAT(started, zelqa::testing::Succeeds());
  ASSERT_EQ(started->state, "running") << started->error.value_or("");
  const std::string url = *started->url;
  std::vector<std::string> prompts = waits;
  prompts.push_back(run_now);
  for (const std::string& prompt : prompts) {
    SCOPED_TRACE(prompt);
    auto created = rpc::dsh_method_call(url, "session.create", json::object());
    ASSERT_TRUE(created) << created.error().message;
    const std::string session = (*created)["sessionId"];
    sessions_.push_back(session);
    ASSERT_TRUE(
        rpc::dsh_method_call(url, "session.prompt",
                             {{"sessionId", session},
                              {"content", json::array({{{"type", "text"}, {"text", prompt}}})}}));
    // The user allows each call; the turn ends with the model's last words.
    std::vector<std::string> approved;
    json snapshot;
    ASSERT_TRUE(approve_until_turn_ends(url, session, approved, snapshot)) << snapshot.dump();
    std::string last_text;
    for (const auto& record : snapshot["records"])
      if (record.value("type", "") == "assistant") last_text = record.value("text", "");
    // Each call was answered as the scenario expects, or the model says what broke.
    EXPECT_EQ(last_text, "两次调用都已答复。");
    const json intent =
        json::parse(zelqa::testing::read_text(paths_.dsh_home / "workflow-bindings" /
                                              ("intent-" + session + ".json")),
                    nullptr, false);
    EXPECT_EQ(intent.value("executionRequested", json()), json(prompt == run_now)) << intent.dump();
    if (prompt != run_now) {
      // Nothing of either call reached the server.
      EXPECT_EQ(runner_requests_logged("workflow_confirm"), 0);
      EXPECT_EQ(runner_requests_logged("workflow_resume"), 0);
    }
  }
  // The user's plain request carried each call to the server (the first one
  // again once the runner was installed).
  EXPECT_GE(runner_requests_logged("workflow_confirm"), 1);
  EXPECT_GE(runner_requests_logged("workflow_resume"), 1);
}

}  // namespace
}  // namespace zelqa::agent::launch
