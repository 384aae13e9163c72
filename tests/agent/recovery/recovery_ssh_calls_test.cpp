// The verification of one remote tool call before the server is asked: the
// tool names it knows, the conversation and server it needs, and the durable
// "execute" calls read through their receipt and execution status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/recovery/recovery_ssh_calls.h"
#include "recovery_fixture.h"
#include "testing/matchers.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;

class RecoverySshCallsTest : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  std::optional<SshCallState> verify(const json& tool, const json& item_changes = json::object()) {
    return recover_ssh_calls(services(), paths_, testing::merged(item_of_conversation(), item_changes), tool);
  }
};

// Entries that are told nothing without asking a server: unknown or bare
// tool names, a missing conversation, project or server, a preparation
// without job or request id.
TEST_F(RecoverySshCallsTest, EntriesThatNeedNoServer) {
  const json job = {{"name", "mcp__kavrel_ssh__workflow_plan"}, {"serverId", "srv-1"}, {"jobId", "job-1"}};
  struct Case {
    std::string name;
    json tool;
    json item_changes;
  };
  const std::vector<Case> cases = {
      {"prefix alone", testing::merged(job, {{"name", "mcp__kavrel_ssh__"}}), json::object()},
      {"unknown tool", testing::merged(job, {{"name", "mcp__kavrel_ssh__workflow_inspect"}}), json::object()},
      {"another server", testing::merged(job, {{"name", "mcp__other__workflow_plan"}}), json::object()},
      {"name too long", testing::merged(job, {{"name", "mcp__kavrel_ssh__" + std::string(240, 'x')}}), json::object()},
      {"no server", testing::merged(job, {{"serverId", ""}}), json::object()},
      {"no job", testing::merged(job, {{"jobId", nullptr}}), json::object()},
      {"preparation without ids", testing::merged(job, {{"name", "mcp__kavrel_ssh__workflow_prepare"}, {"jobId", 7}}), json::object()},
      {"no conversation", job, {{"sessionId", nullptr}}},
      {"conversation id unsafe", job, {{"sessionId", "../sess-1"}}},
      {"another project", job, {{"projectId", "proj-2"}}},
      {"execute without receipt fields", testing::merged(job, {{"name", "mcp__kavrel_ssh__execute"}}), json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(c.tool, c.item_changes), std::nullopt);
  }
  EXPECT_TRUE(server_calls_.empty());
  EXPECT_TRUE(receipt_lookups_.empty());

  // The same job entry in its own conversation does reach the server.
  EXPECT_EQ(verify(job), std::nullopt);
  EXPECT_EQ(server_calls_.size(), 1u);
}

// A durable execution: found by its receipt, accepted when its id is the
// receipt's or its own recovery key, asked for by the receipt's id, and
// summarised from its exit code and outputs.
TEST_F(RecoverySshCallsTest, DurableExecutions) {
  const json tool = {{"name", "mcp__kavrel_ssh__execute"}, {"serverId", "srv-1"}, {"executionId", "key-1"},
                     {"recoveryKey", "key-1"}, {"callId", "c1"}, {"argsHash", "h1"}};
  const json finished = {{"executionId", "exec-9"}, {"state", "finished"}, {"exitCode", 0},
                         {"stdout", std::string(700, 'o')}, {"stderr", "warn"}};
  struct Case {
    std::string name;
    json tool;
    std::optional<std::string> receipt;
    json status;
    std::optional<SshCallState> expected;
  };
  const std::vector<Case> cases = {
      {"named by its recovery key", tool, "exec-9", finished,
       SshCallState{"complete", "finished: exit=0; stdout: " + std::string(640, 'o') + "; stderr: warn", std::nullopt}},
      {"named by the receipt's id", testing::merged(tool, {{"executionId", "exec-9"}}), "exec-9",
       {{"executionId", "exec-9"}, {"state", "running"}, {"exitCode", nullptr}},
       SshCallState{"running", "running: exit=null; stdout: ; stderr: ", std::nullopt}},
      {"named otherwise", testing::merged(tool, {{"executionId", "exec-1"}}), "exec-9", finished, std::nullopt},
      {"no receipt", tool, std::nullopt, finished, std::nullopt},
      {"status of another execution", tool, "exec-9", testing::merged(finished, {{"executionId", "exec-1"}}), std::nullopt},
      {"state not a text", tool, "exec-9", testing::merged(finished, {{"state", nullptr}}), std::nullopt},
      {"stopped", tool, "exec-9", testing::merged(finished, {{"state", "interrupted"}, {"exitCode", 137}, {"stdout", 5}}),
       SshCallState{"stopped", "interrupted: exit=137; stdout: ; stderr: warn", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receipt_ = c.receipt;
    execution_status_ = c.status;
    status_requests_.clear();
    EXPECT_EQ(verify(c.tool), c.expected);
    for (const auto& request : status_requests_) {
      EXPECT_EQ(request, json({{"action", "status"},
                               {"arguments", {{"serverId", "srv-1"}, {"_sessionId", "sess-1"}, {"executionId", "exec-9"}}}}));
    }
  }
  ASSERT_FALSE(receipt_lookups_.empty());
  EXPECT_EQ(receipt_lookups_[0], json({{"arguments", {{"serverId", "srv-1"}, {"_sessionId", "sess-1"}}},
                                        {"key", "key-1"},
                                        {"callId", "c1"},
                                        {"argsHash", "h1"}}));
}

// Each entry is verified only while the run is current; what cannot be told
// is "unknown" with its fixed summary, and only a digest makes a candidate.
TEST_F(RecoverySshCallsTest, SummariesOfARun) {
  const json job = {{"name", "mcp__kavrel_ssh__workflow_plan"}, {"serverId", "srv-1"}, {"jobId", "job-1"}, {"callId", "c1"}};
  const std::string digest(64, 'e');
  int asked = 0;
  server_ = [&](const testing::ServerCall&) -> base::Result<json> {
    ++asked;
    refs_.session_epoch = "epoch-ref-2";  // the sign-in changes after the first read
    return json{{"exitCode", 0}, {"stdout", json{{"state", "interrupted"}, {"planDigest", digest}}.dump()}};
  };
  const RecoveryRun run{paths_, refs_, testing::kAgentUrl, clock_->monotonic_now()};
  const auto summaries = recovery_summaries(services(), run, item_of_conversation(), json::array({job, job, 5}));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(summaries.candidates.size(), 1u);
  EXPECT_EQ(summaries.candidates[0].tool, job);
  EXPECT_EQ(summaries.candidates[0].plan_digest, digest);
  json stopped = job;
  stopped["state"] = "stopped";
  stopped["summary"] = "interrupted: ";
  json unknown = job;
  unknown["state"] = "unknown";
  unknown["summary"] = "原操作的状态尚未核实";
  EXPECT_EQ(summaries.verified,
            json::array({stopped, unknown, json{{"state", "unknown"}, {"summary", "原操作的状态尚未核实"}}}));
}

}  // namespace
}  // namespace zelqa::agent::recovery
