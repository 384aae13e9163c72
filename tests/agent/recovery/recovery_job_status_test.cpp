// What recovery asks of a server about a workflow job or an environment
// preparation, and how it reads the answer: the task lookup's read-only
// status program with the request of the tool entry, played here by the
// test's servers. (tests/agent/recovery/sshd runs the program against the
// state of real runner runs.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/recovery/recovery_ssh_calls.h"
#include "recovery_fixture.h"
#include "remote/compute/task_lookup.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;

class RecoveryJobStatusTest : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  std::optional<SshCallState> verify(const json& tool, const json& item_changes = json::object()) {
    return recover_ssh_calls(services(), paths_,
                             testing::merged(item_of_conversation(), item_changes), tool);
  }
};

json job_tool(std::string name, json fields) {
  return testing::merged({{"name", "mcp__kavrel_ssh__" + std::move(name)}, {"serverId", "srv-1"}},
                         fields);
}

// Each kind of tool entry sends the status program of the task lookup, asked
// without "monitor", with the item's account and conversation and the
// entry's ids (null where absent), as an audited control request of the
// agent; the answer's state, detail and plan digest are read, its
// scheduler members are not needed.
TEST_F(RecoveryJobStatusTest, RequestOfEachKind) {
  const std::string digest(64, 'e');
  server_ = [&](const testing::ServerCall&) -> base::Result<json> {
    return json{{"exitCode", 0},
                {"stdout", json{{"state", "interrupted"},
                                {"detail", "停在第二步"},
                                {"planDigest", digest},
                                {"liveVerified", true}}
                               .dump()},
                {"stderr", ""}};
  };
  struct Case {
    std::string name;
    json tool;
    json request;
  };
  const json common = {{"accountRef", testing::kAccountRef},
                       {"sessionId", testing::kSession},
                       {"projectId", testing::kProject}};
  const std::vector<Case> cases = {
      {"workflow job", job_tool("workflow_resume", {{"jobId", "job-7"}, {"callId", "c1"}}),
       testing::merged(common, {{"kind", "job"},
                                {"jobId", "job-7"},
                                {"requestId", nullptr},
                                {"callId", "c1"},
                                {"argsHash", nullptr}})},
      {"preparation by request",
       job_tool("workflow_prepare",
                {{"requestId", "req-1"}, {"callId", "c1"}, {"argsHash", std::string(64, 'a')}}),
       testing::merged(common, {{"kind", "environment"},
                                {"jobId", nullptr},
                                {"requestId", "req-1"},
                                {"callId", "c1"},
                                {"argsHash", std::string(64, 'a')}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_calls_.clear();
    EXPECT_EQ(verify(c.tool), (SshCallState{"stopped", "interrupted: 停在第二步", digest}));
    ASSERT_EQ(server_calls_.size(), 1u);
    const auto& call = server_calls_.front();
    EXPECT_EQ(call.command, remote::compute::task_status_command(c.request));
    EXPECT_EQ(call.server_id, "srv-1");
    EXPECT_EQ(call.operation, "execute");
    EXPECT_EQ(call.timeout_seconds, 20u);
    EXPECT_EQ(call.actor, remote::connection::RequestActor::model)
        << "only a server the user selected";
    EXPECT_EQ(call.lane, remote::connection::ServerLane::control);
    EXPECT_EQ(call.session_id, "sess-1");
    EXPECT_EQ(call.audit_text, "read existing recovery job status");
    EXPECT_EQ(call.description, "");
    EXPECT_EQ(call.execution_id, std::nullopt);
  }
}

// What the program answers, as the verification reads it: {} or another
// answer without a text state tells nothing; a failed command tells nothing;
// the states map as the table says.
TEST_F(RecoveryJobStatusTest, AnswersThatTellNothing) {
  const json tool = job_tool("workflow_plan", {{"jobId", "job-8"}});
  const std::vector<std::pair<json, std::string>> replies = {
      {{{"exitCode", 0}, {"stdout", "{}"}}, "empty object"},
      {{{"exitCode", 0}, {"stdout", R"({"state": 3})"}}, "state not a text"},
      {{{"exitCode", 0}, {"stdout", "[]"}}, "not an object"},
      {{{"exitCode", 1}, {"stdout", R"({"state": "queued"})"}}, "exit code 1"},
      {{{"exitCode", "0"}, {"stdout", R"({"state": "queued"})"}}, "exit code as text"},
  };
  for (const auto& [reply, name] : replies) {
    SCOPED_TRACE(name);
    server_ = [reply](const testing::ServerCall&) -> base::Result<json> { return reply; };
    EXPECT_EQ(verify(tool), std::nullopt);
  }
  // A request that fails tells nothing either.
  server_ = nullptr;
  EXPECT_EQ(verify(tool), std::nullopt);
}

// The state mapping of the servers' job states.
TEST(MapJobState, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"queued", "running"},    {"running", "running"},     {"starting", "running"},
      {"preparing", "running"}, {"cancelling", "running"},  {"reconciling", "running"},
      {"ready", "complete"},    {"failed", "complete"},     {"success", "complete"},
      {"finished", "complete"}, {"succeeded", "complete"},  {"completed", "complete"},
      {"cancelled", "stopped"}, {"interrupted", "stopped"}, {"paused", "unknown"},
      {"", "unknown"},          {"Running", "unknown"},
  };
  for (const auto& [reported, expected] : cases) {
    SCOPED_TRACE(reported);
    EXPECT_EQ(map_job_state(reported), expected);
  }
}

}  // namespace
}  // namespace zelqa::agent::recovery
