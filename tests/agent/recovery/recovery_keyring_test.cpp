// A real recovery run against the stand-in agent that `dsh_start` launched
// with its recovery plug-in, "lin" signed in with the test hub: a turn whose
// stream the hub cuts off is found, checked (the same account, the model
// list of the hub) and continued, and the conversation completes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent/launch/dsh_start_fixture.h"
#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_request.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "base/json_fields.h"
#include "peers/hub_model_service.h"
#include "testing/wait_limit.h"

namespace zelqa::agent::recovery {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class RecoveryKeyringTest : public testing::DshStartFixture {
 protected:
  // The conversation's records as the agent writes them (after the header line).
  std::vector<json> records(const std::string& session_id) const {
    std::vector<json> found;
    const auto sessions = paths_.dsh_home / "sessions";
    if (!std::filesystem::is_directory(sessions)) return found;
    for (const auto& folder : std::filesystem::directory_iterator(sessions)) {
      std::ifstream file(folder.path() / (session_id + ".jsonl"));
      std::string line;
      for (bool first = true; std::getline(file, line); first = false) {
        if (!first && !line.empty()) found.push_back(json::parse(line, nullptr, false));
      }
    }
    return found;
  }

  // Polls (bounded) until `test` holds.
  template <typename Test>
  bool eventually(Test test, std::chrono::seconds limit = zelqa::testing::kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (test()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return test();
  }

  RecoveryServices services_of_this_agent() {
    RecoveryServices services = agent_recovery_services(runtime_, state_);
    services.account_refs = [account = account_context_](const std::filesystem::path& root) {
      return account::hub_account_refs(*account, root);
    };
    services.hub_account = [account = account_context_](const std::filesystem::path& root) {
      return account::current_hub_account(*account, root);
    };
    return services;
  }
};

TEST_F(RecoveryKeyringTest, CutStreamIsContinuedAndCompletes) {
  const auto started = launch::start_dsh(*services_);
  ASSERT_THAT(started, zelqa::testing::Succeeds());
  const std::string url = rpc::running_dsh_url(*runtime_).value_or("");
  ASSERT_FALSE(url.empty());

  const std::string question = "这个问题足够长，回答会被分成许多段，流在一半处断开。";
  account_->hub().script("POST", peers::kHubChatPath, peers::HubReply::cut_stream());
  const auto created = rpc::dsh_rpc_call(url, "session/create", rpc::kRequestKey, json::object());
  ASSERT_THAT(created, zelqa::testing::Succeeds());
  const std::string session_id = base::member_string(*created, "sessionId").value_or("");
  ASSERT_FALSE(session_id.empty()) << created->dump();
  ASSERT_THAT(rpc::dsh_rpc_call(url, "session/prompt", rpc::kRequestKey,
                           {{"sessionId", session_id},
                            {"requestId", "3f1d2c4b-5a69-4788-9abc-def012345678"},
                            {"mode", "queue"},
                            {"content", {{{"type", "text"}, {"text", question}}}}}),
              zelqa::testing::Succeeds());

  json item;
  ASSERT_TRUE(eventually([&] {
    const auto pending = recovery_request(*runtime_, url, {{"action", "pending"}});
    if (!pending) return false;
    for (const auto& each : pending->value("items", json::array())) {
      if (base::member_string(each, "sessionId") == session_id &&
          base::member_string(each, "cause") == "interrupted_stream") {
        item = each;
      }
    }
    return item.is_object();
  }));

  account_->hub().clear_requests();
  EXPECT_THAT(run_recovery(services_of_this_agent()), zelqa::testing::HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_EQ(account_->hub().count(peers::kHubModelsPath), 1u);

  const std::string answer = peers::expected_reply_text(question);
  EXPECT_TRUE(eventually([&] {
    const auto found = records(session_id);
    return found.size() >= 2 && base::member_string(found.back(), "status") == "done" &&
           base::member_string(found[found.size() - 2], "text") == answer;
  })) << json(records(session_id)).dump();

  // The item is gone once the turn finished: a second run has nothing to do.
  EXPECT_TRUE(eventually([&] {
    const auto pending = recovery_request(*runtime_, url, {{"action", "pending"}});
    return pending && pending->value("items", json::array()).empty();
  }));
  EXPECT_THAT(run_recovery(services_of_this_agent()), zelqa::testing::HoldsValue(RecoveryOutcome::nothing_more));
}

// At a sign-in or sign-out the running agent's plug-in gets a new epoch and
// drops the records of the earlier one.
TEST_F(RecoveryKeyringTest, RevocationDropsEarlierRecords) {
  ASSERT_THAT(launch::start_dsh(*services_), zelqa::testing::Succeeds());
  const std::string url = rpc::running_dsh_url(*runtime_).value_or("");
  // The plug-in opens its store once the agent has announced itself.
  ASSERT_TRUE(
      eventually([&] { return std::filesystem::exists(paths_.dsh_home / kRecoveryDatabaseFile); }));

  account_->hub().script("POST", peers::kHubChatPath, peers::HubReply::cut_stream());
  const auto created = rpc::dsh_rpc_call(url, "session/create", rpc::kRequestKey, json::object());
  ASSERT_THAT(created, zelqa::testing::Succeeds());
  ASSERT_THAT(rpc::dsh_rpc_call(url, "session/prompt", rpc::kRequestKey,
                           {{"sessionId", created->value("sessionId", "")},
                            {"requestId", "3f1d2c4b-5a69-4788-9abc-def012345679"},
                            {"mode", "queue"},
                            {"content", {{{"type", "text"}, {"text", "断开的回答"}}}}}),
              zelqa::testing::Succeeds());
  const auto pending_count = [&] {
    const auto pending = recovery_request(*runtime_, url, {{"action", "pending"}});
    return pending ? pending->value("items", json::array()).size() : 0u;
  };
  ASSERT_TRUE(eventually([&] { return pending_count() == 1; }));

  EXPECT_THAT(revoke_previous_recovery(services_of_this_agent()), zelqa::testing::Succeeds());
  EXPECT_TRUE(std::filesystem::exists(paths_.dsh_home / kRecoveryEpochFile));
  EXPECT_EQ(pending_count(), 0u);
  // The old record is gone from the store, not only hidden: back under the
  // old (empty) epoch nothing is offered either.
  std::filesystem::remove(paths_.dsh_home / kRecoveryEpochFile);
  EXPECT_EQ(pending_count(), 0u);
}

}  // namespace
}  // namespace zelqa::agent::recovery
