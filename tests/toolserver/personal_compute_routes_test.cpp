// The personal-compute tool routes over a recording neighbour in place of the
// servers: which operation each tool reaches and with what arguments, the
// conversation's context read from a real agent home, and the record of the
// conversation's servers written there.
#include "toolserver/personal_compute_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/compute/workflow_catalog.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::toolserver {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Eq;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

constexpr char kSession[] = "conv-1";

// One call that reached the neighbour.
struct Reached {
  std::string what;  // "lookup", or the operation's name
  std::string server_id;
  json body;
  bool agent_call = false;
  std::optional<remote::compute::PrepareRecoveryIds> recovery;
};

// The agent home of a conversation filed under a project, and a neighbour
// that records each call and answers `answer`.
class PersonalComputeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::zelqa::testing::write_text(
        dsh_home() / "storages" / "workspace.json",
        json({{"tables",
               {{"workspaces",
                 {{"p0", {{"title", "Other"}, {"sessionIds", {"conv-0"}}}},
                  {"p1", {{"title", "Liver study"}, {"sessionIds", {kSession}}}}}}}}})
            .dump());
    ::zelqa::testing::write_text(dsh_home() / "session-contexts" / "conv-1.json",
                                 json({{"sessionName", "Align samples"}}).dump());
    reach_.home = home_.path();
    reach_.task_lookup = [this](const json& arguments) -> base::Result<json> {
      reached_.push_back({.what = "lookup", .body = arguments});
      return answer_;
    };
    reach_.operation = [this](std::string_view server_id, std::string_view operation,
                              const json& body, bool agent_call,
                              const std::optional<remote::compute::PrepareRecoveryIds>& recovery)
        -> base::Result<json> {
      reached_.push_back({.what = std::string(operation),
                          .server_id = std::string(server_id),
                          .body = body,
                          .agent_call = agent_call,
                          .recovery = recovery});
      return answer_;
    };
  }

  fs::path dsh_home() const { return home_ / "dsh-home"; }
  fs::path servers_record() const { return dsh_home() / "session-servers" / "conv-1.json"; }

  base::Result<json> route(std::string_view tool, const json& arguments) {
    return route_personal_compute_tool(reach_, tool, arguments);
  }

  // The one call the route made.
  Reached only_call() {
    EXPECT_EQ(reached_.size(), 1u);
    return reached_.empty() ? Reached{} : reached_.front();
  }

  ::zelqa::testing::TempDir home_;
  PersonalComputeReach reach_;
  std::vector<Reached> reached_;
  base::Result<json> answer_ = json{{"ok", true}};
};

const json kContext = {{"projectId", "p1"},
                       {"projectName", "Liver study"},
                       {"sessionId", kSession},
                       {"sessionName", "Align samples"}};

// Path A: the task tools name their operation and get the arguments as sent,
// the server and the conversation included; nothing is checked or recorded.
TEST_F(PersonalComputeRoutes, TaskToolsHandTheirArgumentsOnUnchanged) {
  const json arguments = {{"serverId", "a"},
                          {"_sessionId", kSession},
                          {"context", {{"mine", true}}},
                          {"jobId", "j1"},
                          {"limitBytes", 4096}};
  const std::vector<std::pair<std::string, std::string>> cases = {{"task_list", "jobs"},
                                                                  {"task_logs", "logs"},
                                                                  {"cancel_task", "cancel"},
                                                                  {"compute_status", "status"},
                                                                  {"server_audit", "audit"}};
  for (const auto& [tool, operation] : cases) {
    SCOPED_TRACE(tool);
    reached_.clear();
    EXPECT_THAT(route(tool, arguments), HoldsValue(Eq(json{{"ok", true}})));
    const Reached call = only_call();
    EXPECT_EQ(call.what, operation);
    EXPECT_EQ(call.server_id, "a");
    EXPECT_EQ(call.body, arguments);
    EXPECT_TRUE(call.agent_call);
    EXPECT_EQ(call.recovery, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(servers_record()));

  // No arguments at all, or a server id that is no text: the operation gets
  // them as they are and an empty server id.
  for (const json& odd : {json(nullptr), json{{"serverId", 7}}}) {
    reached_.clear();
    static_cast<void>(route("compute_status", odd));
    const Reached call = only_call();
    EXPECT_EQ(call.server_id, "");
    EXPECT_EQ(call.body, odd);
  }
}

// `task_list` with an "id" member, of any value, is the remote task lookup
// with the arguments as sent; its answer and its error pass through.
TEST_F(PersonalComputeRoutes, TaskListWithAnIdIsTheTaskLookup) {
  for (const json& arguments :
       {json{{"serverId", "a"}, {"id", nullptr}},
        json{{"serverId", "a"}, {"id", "t-1"}, {"_sessionId", kSession}, {"prepareOrigin", {}}}}) {
    SCOPED_TRACE(arguments.dump());
    reached_.clear();
    EXPECT_THAT(route("task_list", arguments), HoldsValue(Eq(json{{"ok", true}})));
    const Reached call = only_call();
    EXPECT_EQ(call.what, "lookup");
    EXPECT_EQ(call.body, arguments);
  }
  answer_ = base::fail("任务编号无效");
  EXPECT_THAT(route("task_list", {{"serverId", "a"}, {"id", 3}}), FailsWith(Eq("任务编号无效")));
  EXPECT_FALSE(fs::exists(servers_record()));
}

// Path B: `server_placement` gets a new object with the conversation, "mode"
// and "confirmation" (a present null stays null); nothing else the agent
// sent, and no context check or record.
TEST_F(PersonalComputeRoutes, PlacementGetsOnlyTheConversationAndTheAnswer) {
  struct Case {
    json arguments;
    json body;
  };
  const std::vector<Case> cases = {
      {{{"serverId", "a"},
        {"_sessionId", kSession},
        {"mode", "cluster"},
        {"confirmation", "集群登录节点"},
        {"context", {{"sessionId", "forged"}}},
        {"extra", 1}},
       {{"context", {{"sessionId", kSession}}},
        {"mode", "cluster"},
        {"confirmation", "集群登录节点"}}},
      {{{"serverId", "a"}, {"mode", nullptr}},
       {{"context", {{"sessionId", nullptr}}}, {"mode", nullptr}}},
      {{{"serverId", "a"}, {"_sessionId", 12}, {"confirmation", "x"}},
       {{"context", {{"sessionId", 12}}}, {"confirmation", "x"}}},
      {json(nullptr), {{"context", {{"sessionId", nullptr}}}}},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.arguments.dump());
    reached_.clear();
    EXPECT_THAT(route("server_placement", one.arguments), HoldsValue(Eq(json{{"ok", true}})));
    const Reached call = only_call();
    EXPECT_EQ(call.what, "server_placement");
    EXPECT_EQ(call.server_id, one.arguments.is_object() ? "a" : "");
    EXPECT_EQ(call.body, one.body);
    EXPECT_TRUE(call.agent_call);
    EXPECT_EQ(call.recovery, std::nullopt);
  }
  EXPECT_FALSE(fs::exists(servers_record()));
}

// Path C, for every tool on it: the operation named like the tool gets the
// arguments without the server and conversation ids and with the
// conversation's context in place of the agent's own; the conversation then
// lists the server first.
TEST_F(PersonalComputeRoutes, GeneralPathSendsTheConversationsContextAndRecordsTheServer) {
  const std::vector<std::string> tools = {"workflow_inspect",
                                          "workflow_readiness",
                                          "workflow_prepare_cancel",
                                          "workflow_prepare_status",
                                          "workflow_environment",
                                          "workflow_plan",
                                          "workflow_plans",
                                          "workflow_confirm",
                                          "workflow_resume",
                                          "workflow_result",
                                          "protected_paths",
                                          "server_delete",
                                          "server_write",
                                          "server_copy",
                                          "server_files",
                                          "workspace_files",
                                          "workspace_config",
                                          "workspace_restore",
                                          "workspace_index",
                                          "workspace_script",
                                          "workspace_analysis"};
  ::zelqa::testing::write_text(servers_record(), R"(["b","a"])");
  for (const std::string& tool : tools) {
    SCOPED_TRACE(tool);
    reached_.clear();
    const json arguments = {{"serverId", "a"},
                            {"_sessionId", kSession},
                            {"context", {{"projectId", "forged"}}},
                            {"path", "/data/x"}};
    EXPECT_THAT(route(tool, arguments), HoldsValue(Eq(json{{"ok", true}})));
    const Reached call = only_call();
    EXPECT_EQ(call.what, tool);
    EXPECT_EQ(call.server_id, "a");
    EXPECT_EQ(call.body, json({{"path", "/data/x"}, {"context", kContext}}));
    EXPECT_TRUE(call.agent_call);
    EXPECT_EQ(call.recovery, std::nullopt);
    EXPECT_EQ(json::parse(::zelqa::testing::read_text(servers_record())), json({"a", "b"}));
  }
}

// Path C without a text conversation id: no check and no record; the
// agent's own context, if any, reaches the operation.
TEST_F(PersonalComputeRoutes, GeneralPathWithoutAConversationKeepsTheAgentsContext) {
  for (const json& arguments :
       {json{{"serverId", "a"}, {"context", {{"projectId", "mine"}}}, {"path", "/x"}},
        json{{"serverId", "a"},
             {"_sessionId", nullptr},
             {"context", {{"projectId", "mine"}}},
             {"path", "/x"}}}) {
    SCOPED_TRACE(arguments.dump());
    reached_.clear();
    EXPECT_THAT(route("server_write", arguments), HoldsValue(Eq(json{{"ok", true}})));
    EXPECT_EQ(only_call().body, json({{"context", {{"projectId", "mine"}}}, {"path", "/x"}}));
  }
  // Arguments that are no object reach the operation as they are.
  reached_.clear();
  static_cast<void>(route("workspace_files", json::array({1})));
  EXPECT_EQ(only_call().body, json::array({1}));
  EXPECT_EQ(only_call().server_id, "");
  EXPECT_FALSE(fs::exists(dsh_home() / "session-servers"));
}

// A conversation the check refuses still reaches the operation, with the
// check's text as its context; a failed operation's text comes back
// unchanged and nothing is recorded for either.
TEST_F(PersonalComputeRoutes, GeneralPathPassesCheckErrorsAndRecordsOnlySuccesses) {
  EXPECT_THAT(route("workspace_files", {{"serverId", "a"}, {"_sessionId", "no/such id"}}),
              HoldsValue(Eq(json{{"ok", true}})));
  EXPECT_EQ(only_call().body, json({{"context", {{"error", "对话编号不正确"}}}}));
  EXPECT_FALSE(fs::exists(dsh_home() / "session-servers"));

  answer_ = base::fail("服务器不存在");
  EXPECT_THAT(route("workflow_plans", {{"serverId", "a"}, {"_sessionId", kSession}}),
              FailsWith(Eq("服务器不存在")));
  EXPECT_FALSE(fs::exists(servers_record()));
}

// Path D: `workflow_prepare` drops the server, conversation, context and
// execution id, takes out the call id and digest, and hands the recovery ids
// on only when the conversation id, call id and digest are all texts; the
// conversation's record is kept as on the general path.
TEST_F(PersonalComputeRoutes, PrepareTakesTheRecoveryIdsOutOfItsArguments) {
  const json full = {{"serverId", "a"},
                     {"_sessionId", kSession},
                     {"context", {{"projectId", "forged"}}},
                     {"_zelqaRecoveryExecutionId", "e-1"},
                     {"_zelqaRecoveryCallId", "call-1"},
                     {"_zelqaRecoveryArgsHash", "digest-1"},
                     {"workflow", "rnaseq"},
                     {"steps", {"rnaseq_align"}}};
  const auto without = [&](std::initializer_list<const char*> keys) {
    json changed = full;
    for (const char* key : keys) changed.erase(key);
    return changed;
  };
  json digest_number = full;
  digest_number["_zelqaRecoveryArgsHash"] = 5;
  struct Case {
    json arguments;
    std::optional<remote::compute::PrepareRecoveryIds> recovery;
  };
  const std::vector<Case> cases = {
      {full, remote::compute::PrepareRecoveryIds{kSession, "call-1", "digest-1"}},
      {without({"_zelqaRecoveryArgsHash"}), std::nullopt},
      {without({"_zelqaRecoveryCallId"}), std::nullopt},
      {digest_number, std::nullopt},
      {without({"_sessionId"}), std::nullopt},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.arguments.dump());
    reached_.clear();
    EXPECT_THAT(route("workflow_prepare", one.arguments), HoldsValue(Eq(json{{"ok", true}})));
    const Reached call = only_call();
    EXPECT_EQ(call.what, "workflow_prepare");
    EXPECT_EQ(call.server_id, "a");
    EXPECT_EQ(call.body, json({{"workflow", "rnaseq"}, {"steps", {"rnaseq_align"}}}));
    EXPECT_TRUE(call.agent_call);
    EXPECT_EQ(call.recovery, one.recovery);
  }
  EXPECT_EQ(json::parse(::zelqa::testing::read_text(servers_record())), json({"a"}));
}

// The catalogue is answered without any server.
TEST_F(PersonalComputeRoutes, WorkflowCatalogIsAnsweredWithoutAServer) {
  const json query = {{"serverId", "a"}, {"_sessionId", kSession}};
  const auto expected = remote::compute::workflow_catalog_query(query);
  ASSERT_TRUE(expected.has_value());
  EXPECT_THAT(route("workflow_catalog", query), HoldsValue(Eq(*expected)));
  EXPECT_TRUE(reached_.empty());
  EXPECT_FALSE(fs::exists(servers_record()));
}

// A name outside the routes, compared exactly, reaches nothing: an
// operation's own name is no tool unless a tool bears it, and the user's
// decisions and what only the desktop sends have none.
TEST_F(PersonalComputeRoutes, OtherNamesReachNothing) {
  for (const char* name : {"execute", "Task_list", "workflow_prepare ", "", "jobs",
                           "protected_path_add", "server_delete_confirm", "workflow_bundle_status",
                           "workflow_deferred_plan", "transfers"})
    EXPECT_THAT(route(name, {{"serverId", "a"}, {"_sessionId", kSession}}),
                FailsWith(Eq("Unknown tool")));
  EXPECT_TRUE(reached_.empty());
  EXPECT_FALSE(fs::exists(servers_record()));
}

}  // namespace
}  // namespace zelqa::toolserver
