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
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/rpc/dsh_method_call.h"
#include "base/sha256.h"
#include "dsh_start_fixture.h"
#include "os/credential_store.h"
#include "peers/hub_model_service.h"
#include "peers/model_scenario.h"
#include "peers/sshd_peer.h"
#include "remote/durable_execution.h"
#include "remote/server_registry.h"
#include "remote/server_secrets.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;

constexpr char kServerId[] = "srv";
constexpr char kCallId[] = "call_0";  // the first call of tool_calls_reply

// Polls `ready` until it holds or only a hang could still be waiting.
bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class SshToolConversation : public testing::DshStartFixture {
 protected:
  void SetUp() override {
    DshStartFixture::SetUp();
    if (HasFatalFailure()) return;
    const json facts = zelqa::testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    const json& ssh_account = facts["accounts"][0];
    auto peer =
        zelqa::testing::SshdPeer::start({.users = {ssh_account["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    // The server as the user registers it in the desktop: in the account's
    // registry, its password in the credential store.
    const records::Host host = peer_->registered_host(kServerId, "peer", ssh_account["user"]);
    ASSERT_TRUE(remote::save_ssh_hosts(paths_.root, std::vector{host}));
    ASSERT_TRUE(remote::store_ssh_secret(
        os::credential_store(), host.id,
        {.password = ssh_account["password"], .private_key = "", .passphrase = ""}));
    remote_home_ = ssh_account["home"].get<std::string>();
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    zelqa::testing::remove_remote_leftovers(
        remote_home_,
        remote::execution_scope_dir(paths_.root, {{"serverId", kServerId}}).filename().string(),
        base::sha256_hex(paths_.root.string()).substr(0, 12));
    DshStartFixture::TearDown();
  }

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

  json messages(const std::string& url, const std::string& session) {
    auto answer = rpc::dsh_method_call(url, "session.messages", {{"sessionId", session}});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? json(*answer) : json();
  }

  // Starts the agent as the desktop does and sends `prompt` in a new
  // conversation of it.
  void start_and_prompt(const std::string& prompt, std::string& url, std::string& session) {
    const auto started = start_dsh(*services_);
    ASSERT_THAT(started, zelqa::testing::Succeeds());
    ASSERT_EQ(started->state, "running") << started->error.value_or("");
    url = *started->url;
    auto created = rpc::dsh_method_call(url, "session.create", json::object());
    ASSERT_TRUE(created) << created.error().message;
    session = (*created)["sessionId"];
    ASSERT_TRUE(
        rpc::dsh_method_call(url, "session.prompt",
                             {{"sessionId", session},
                              {"content", json::array({{{"type", "text"}, {"text", prompt}}})}}));
  }

  std::unique_ptr<zelqa::testing::SshdPeer> peer_;
  std::filesystem::path remote_home_;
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
  json records;
  json snapshot;
  ASSERT_TRUE(eventually([&] {
    snapshot = messages(url, session);
    for (const auto& key : snapshot.value("approvals", json::array())) {
      if (std::ranges::find(approved, key.get<std::string>()) != approved.end()) continue;
      approved.push_back(key);
      EXPECT_TRUE(rpc::dsh_method_call(url, "session.approve",
                                       {{"sessionId", session}, {"key", key}, {"approved", true}}));
    }
    records = snapshot.value("records", json::array());
    return !records.empty() && records.back().value("type", "") == "turn-end";
  })) << snapshot.dump();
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

}  // namespace
}  // namespace zelqa::agent::launch
