// The personal-compute operations over scripted runner replies: who may call
// each operation, on which lane and within which time, the placement
// confirmation against the conversation's record, the bundle copy before a
// workflow, the user's instruction for the agent's workflow decisions, the
// workflow inbox after an agent's plan, and the command's routing and its
// refusal for views other than "ui".
#include "remote/compute/personal_compute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "command/command_test_support.h"
#include "os/memory_credential_store.h"
#include "remote/compute/placement_answer.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_connection.h"
#include "remote/transfers/dispatch.h"
#include "remote/transfers/personal_compute_command.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;
namespace fs = std::filesystem;

// The default server of the user() and agent() helpers. It is saved as selected, which the agent
// needs; its counterpart below is saved unselected, so the agent is refused there while the user
// still gets through.
constexpr char kServerId[] = "srv";
constexpr char kUnselectedId[] = "other";
// Stands for the account in the requests: the tests look for this exact value in each request's
// "accountRef" and as the first member of a repeated call's origin.
const std::string kAccountRef(64, 'a');
// The conversation that most records, contexts and recovery ids refer to. A record counts for a
// call only when both its file name and its "sessionId" lead back to this id.
constexpr char kSession[] = "conv-1";

// Only the id and the selection differ between hosts. The connection fields are fixed values that
// no test dials, because the fixture replaces the function that sends requests.
records::Host host(const std::string& id, bool selected) {
  return {.id = id,
          .name = id,
          .host = "127.0.0.1",
          .port = 22,
          .username = "u",
          .auth = "password",
          .selected = selected,
          .fingerprint = "SHA256:x",
          .host_key = "ssh-ed25519 AAAA"};
}

// What the runner received in one request.
struct Sent {
  // The request as it was handed to the sender, with the lane, the time-out and the whole script.
  connection::ServerRequest request;
  // The JSON decoded from inside that script, which holds the action, the actor, the account and
  // the body.
  json runner_request;
};

class PersonalComputeTest : public ::testing::Test {
 protected:
  PersonalComputeTest() {
    EXPECT_TRUE(connection::save_ssh_hosts(
        home(), std::vector{host(kServerId, true), host(kUnselectedId, false)}));
    links_.home = home();
    // Plays the server. It cuts the request out of the script, records it, and only then picks the
    // answer, so a call that ends in a runner error still shows up in sent_.
    links_.runner.send = [this](const connection::ServerRequest& request) -> base::Result<json> {
      const std::string& script = request.command;
      const auto start = script.find("REQUEST = '");
      EXPECT_NE(start, std::string::npos);
      // The marker before the payload is 11 characters long, counting the opening quote, so the
      // payload starts at start + 11. Base64 contains no single quote, so the next one closes it.
      const auto end = script.find('\'', start + 11);
      auto decoded = base::base64_decode(script.substr(start + 11, end - start - 11));
      EXPECT_TRUE(decoded);
      const json runner = json::parse(*decoded);
      sent_.push_back({request, runner});
      const std::string action = runner["action"];
      // Without a scripted reply the runner echoes the action as a plain success. A scripted reply
      // replaces the whole envelope, which is how a test returns "error" instead of "result"; the
      // exit code stays 0 either way, so the failure has to be read from the output.
      json answer = {{"result", {{"done", action}}}};
      if (const auto found = replies_.find(action); found != replies_.end()) answer = found->second;
      return json{{"exitCode", 0}, {"stdout", answer.dump()}, {"stderr", ""}};
    };
    links_.stage_bundle = [this](std::string_view server_id,
                                 const json& status) -> base::Result<void> {
      // Recorded before the scripted failure is returned, so an attempted copy counts here even
      // when it fails.
      staged_.push_back({{"server", server_id}, {"status", status}});
      if (!stage_error_.empty()) return base::fail(stage_error_);
      return base::ok();
    };
    links_.account_ref = [] { return base::Result<std::string>(kAccountRef); };
    links_.runner.build = [] {
      return base::Result<RunnerBuild>(
          RunnerBuild{.sha256 = std::string(64, 'b'), .compressed = "H4sI"});
    };
    links_.runner.runtime_text = "zelqa_find_python() { :; }\n";
    // The bundle counts as ready by default, so tests about other matters never trigger a copy.
    replies_["workflow_bundle_status"] = {
        {"result", {{"path", "/h/kernel.zip"}, {"ready", true}, {"sha256", nullptr}}}};
  }

  fs::path home() const { return temp_ / "account"; }
  fs::path bindings() const { return home() / "dsh-home" / "workflow-bindings"; }

  base::Result<json> user(std::string_view operation, const json& body = json::object(),
                          std::string_view server = kServerId) {
    // The false marks the caller as the user; agent() passes true. The last argument holds the
    // recovery ids of a repeated call, which only the test of repeated prepares supplies.
    return personal_compute_operation(links_, server, operation, body, false, std::nullopt);
  }
  base::Result<json> agent(std::string_view operation, const json& body = json::object(),
                           std::string_view server = kServerId) {
    return personal_compute_operation(links_, server, operation, body, true, std::nullopt);
  }

  // The file is named after the session argument while the record's own "sessionId" comes from the
  // caller. Keeping them apart lets a test file a record under one conversation that names
  // another.
  void write_record(const std::string& session, const json& record) const {
    fs::create_directories(bindings());
    ::zelqa::testing::write_text(bindings() / ("intent-" + session + ".json"), record.dump());
  }
  // The instruction record the workflow guard keeps when the user asked for a run.
  void write_instruction(const std::string& session) const {
    write_record(session, {{"schema", 1},
                           {"source", "user"},
                           {"sessionId", session},
                           {"text", "运行这个流程"},
                           {"executionRequested", true}});
  }
  // Parses whatever is on disk, so call it only after a plan that should have left an entry.
  json inbox() const {
    return json::parse(::zelqa::testing::read_text(home() / "workflow-inbox.json"));
  }
  // The actions in the order sent, for tests where a preliminary request must come first or the
  // operation itself must not follow.
  std::vector<std::string> sent_actions() const {
    std::vector<std::string> actions;
    for (const auto& one : sent_) actions.push_back(one.runner_request["action"]);
    return actions;
  }

  ::zelqa::testing::TempDir temp_;
  PersonalComputeLinks links_;
  std::vector<Sent> sent_;
  // Keyed by the action the runner sees, not by the operation called: the reply to "workflow_plan"
  // belongs under "workflow_deferred_plan".
  std::map<std::string, json> replies_;
  std::vector<json> staged_;
  // While this is empty the copy succeeds; any other text becomes the copy's error.
  std::string stage_error_;
};

// One expected row of the operation table. In the rows below the control lane always goes with 30
// seconds, and the ordinary lane with 120 except for "bootstrap", which gets 900. An operation
// added to the runner needs a row here as well, since the loop checks only what is listed.
struct Row {
  const char* name;
  // False means that only the user may call it; the user may call every row.
  bool agent_may;
  connection::ServerLane lane;
  // In seconds, compared with the request's timeout_seconds.
  std::uint64_t timeout;
};
constexpr connection::ServerLane C = connection::ServerLane::control;
constexpr connection::ServerLane O = connection::ServerLane::ordinary;

// Every operation that the runner carries out, with its callers, lane and
// time-out.
const Row kRows[] = {
    {"server_placement", true, O, 120},
    {"status", true, C, 30},
    {"jobs", true, C, 30},
    {"logs", true, C, 30},
    {"cancel", true, C, 30},
    {"audit", true, C, 30},
    {"export", true, O, 120},
    {"submit", true, O, 120},
    {"configure", true, O, 120},
    {"bootstrap", true, O, 900},
    {"initialize", true, O, 120},
    {"setup_start", true, O, 120},
    {"setup_status", true, O, 120},
    {"server_environments", true, O, 120},
    {"import_prepare", true, O, 120},
    {"import_finish", true, O, 120},
    {"protected_paths", true, O, 120},
    {"protected_path_add", false, O, 120},
    {"protected_path_remove", false, O, 120},
    {"server_delete", true, O, 120},
    {"server_delete_requests", false, O, 120},
    {"server_delete_notified", false, O, 120},
    {"server_delete_confirm", false, O, 120},
    {"server_delete_reject", false, O, 120},
    {"server_write", true, O, 120},
    {"server_copy", true, O, 120},
    {"server_write_requests", false, O, 120},
    {"server_write_confirm", false, O, 120},
    {"server_write_reject", false, O, 120},
    {"server_files", true, O, 120},
    {"workspace_files", true, O, 120},
    {"workspace_config", true, O, 120},
    {"workspace_script", true, O, 120},
    {"workspace_analysis", true, O, 120},
    {"workspace_index", true, O, 120},
    {"workspace_restore", true, O, 120},
    {"workflow_bundle_status", true, O, 120},
    {"workflow_inspect", true, O, 120},
    {"workflow_validate", true, O, 120},
    {"workflow_readiness", true, O, 120},
    {"workflow_plans", true, O, 120},
    {"workflow_result", true, O, 120},
    {"workflow_environment", true, O, 120},
    {"workflow_prepare", true, O, 120},
    {"workflow_prepare_status", true, C, 30},
    {"workflow_prepare_cancel", true, C, 30},
    {"workflow_plan", true, O, 120},
    {"workflow_confirm", true, O, 120},
    {"workflow_resume", true, O, 120},
    {"analysis_archive", false, O, 120},
};

// Each operation from the page and from the agent: a user-only one is
// refused to the agent before any request; every other reaches the runner
// once, on its lane and with its time-out, carrying the account and the real
// caller (the desktop vouches for the user's instruction in a workflow
// decision, so those go as the user's).
TEST_F(PersonalComputeTest, OperationTable) {
  // Without this record the agent's "workflow_confirm" and "workflow_resume" would be refused
  // before reaching the runner, and their rows would fail.
  write_instruction(kSession);
  // One body serves every row. It has no "mode", which "server_placement" accepts, although a
  // "mode" that is present but null is refused.
  const json body = {{"context", {{"sessionId", kSession}}}};
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    // A plan reaches the runner under its deferred name, so the expected action differs from the
    // operation called in this one row.
    const std::string sent_name = name == "workflow_plan" ? "workflow_deferred_plan" : name;
    const bool decision =
        name == "workflow_plan" || name == "workflow_confirm" || name == "workflow_resume";
    // An agent's plan needs a number in the reply; the default echo has none and would turn this
    // row into a failure.
    replies_["workflow_deferred_plan"] = {{"result", {{"operationId", "op-1"}}}};
    for (const bool agent_call : {false, true}) {
      SCOPED_TRACE(agent_call ? "agent" : "user");
      // The requests of the previous caller must go, or the check that a refusal sent nothing
      // would see them.
      sent_.clear();
      const auto answer = agent_call ? agent(name, body) : user(name, body);
      if (agent_call && !row.agent_may) {
        EXPECT_THAT(answer, FailsWith(Eq(kOperationRefusedText)));
        EXPECT_TRUE(sent_.empty());
        continue;
      }
      ASSERT_THAT(answer, Succeeds());
      ASSERT_FALSE(sent_.empty());
      // The last request is the operation itself. "workflow_prepare", "workflow_plan" and
      // "workflow_environment" first send a "workflow_bundle_status", so the first entry would be
      // the wrong one to judge.
      const Sent& last = sent_.back();
      EXPECT_EQ(last.runner_request["action"], sent_name);
      EXPECT_EQ(last.runner_request["accountRef"], kAccountRef);
      // Outside the three decisions the agent is named as itself. For a decision the recorded
      // instruction makes the request the user's, whichever side called.
      EXPECT_EQ(last.runner_request["actor"], agent_call && !decision ? "agent" : "user");
      EXPECT_EQ(last.request.operation, "execute");
      EXPECT_EQ(last.request.lane, row.lane);
      EXPECT_EQ(last.request.timeout_seconds, row.timeout);
      EXPECT_EQ(last.request.server_id, kServerId);
    }
  }
  // Names match by exact case, and the deferred name exists only towards the runner, so neither
  // has a row that a caller could reach.
  EXPECT_EQ(personal_compute_operation_row("Jobs"), std::nullopt);
  EXPECT_EQ(personal_compute_operation_row("workflow_deferred_plan"), std::nullopt);
}

// The server checks come before the operation check; the catalogue and the
// inbox need no server.
TEST_F(PersonalComputeTest, ServerAndNameChecks) {
  // With no server id a known and an unknown operation get the same answer, which shows that the
  // name has not been looked at yet. Once a server is given, the unknown names below are refused
  // as operations.
  EXPECT_THAT(user("jobs", json::object(), ""), FailsWith(Eq(connection::kServerMissingText)));
  EXPECT_THAT(user("no_such", json::object(), ""), FailsWith(Eq(connection::kServerMissingText)));
  EXPECT_THAT(user("Jobs"), FailsWith(Eq(kOperationRefusedText)));
  EXPECT_THAT(user("workflow_deferred_plan"), FailsWith(Eq(kOperationRefusedText)));
  EXPECT_THAT(agent("jobs", json::object(), kUnselectedId),
              FailsWith(Eq(connection::kServerNotSelectedText)));
  EXPECT_THAT(user("jobs", json::object(), kUnselectedId), Succeeds());
  // The one request is the user's "jobs" on the unselected server. The refusals before it sent
  // nothing, and the same count at the end of the test shows that the catalogue and the inbox send
  // nothing either.
  EXPECT_EQ(sent_.size(), 1u);

  const auto catalog = agent("workflow_catalog", json::object(), "");
  ASSERT_THAT(catalog, Succeeds());
  EXPECT_EQ(*catalog, json::parse(workflow_catalog_text()));
  // An inbox that was never written reads as null, an existing one is returned as it stands, and
  // one cut off in the middle is an error and not an empty inbox.
  EXPECT_THAT(user("workflow_inbox", json::object(), ""), HoldsValue(json(nullptr)));
  ::zelqa::testing::write_text(home() / "workflow-inbox.json", "{\"id\": \"x\"}");
  EXPECT_THAT(agent("workflow_inbox", json::object(), ""), HoldsValue(json{{"id", "x"}}));
  ::zelqa::testing::write_text(home() / "workflow-inbox.json", "{\"id\":");
  EXPECT_FALSE(user("workflow_inbox", json::object(), "").has_value());
  EXPECT_EQ(sent_.size(), 1u);
}

// The placement body: its mode's checks for both callers, the agent's quote
// of the user's recorded answer, and what the runner receives.
TEST_F(PersonalComputeTest, PlacementConfirmation) {
  // The stored text has blanks around it and a line break, while the quote accepted below has
  // neither, so the comparison must ignore surrounding white space.
  write_record(
      kSession,
      {{"schema", 1}, {"source", "user"}, {"sessionId", kSession}, {"text", "  集群登录节点 \n"}});
  // This record and the next two each break one condition: the source, the conversation id and the
  // schema. Their text equals the agent's quote exactly, so only the broken condition can cause
  // the refusal.
  write_record(
      "wrong-source",
      {{"schema", 1}, {"source", "model"}, {"sessionId", "wrong-source"}, {"text", "集群"}});
  write_record("other-id",
               {{"schema", 1}, {"source", "user"}, {"sessionId", "conv-1"}, {"text", "集群"}});
  write_record("old-schema",
               {{"schema", 2}, {"source", "user"}, {"sessionId", "old-schema"}, {"text", "集群"}});
  fs::create_directories(bindings());
  ::zelqa::testing::write_text(bindings() / "intent-broken.json", "{not json");

  const auto ctx = [](const std::string& id) { return json{{"sessionId", id}}; };
  struct Case {
    const char* what;
    bool agent_call;
    json body;
    std::string error;  // empty: reaches the runner
  };
  // The expected texts also fix the order of the checks. An id of 129 characters and "../x" are
  // turned away as ids, with a different text from "nobody", whose id is well formed but has no
  // record. "集群" is refused against a record reading "集群登录节点" because a part of the user's answer
  // is no quote of it. "auto" and the empty mode save no type, so they need no recorded answer.
  const std::vector<Case> cases = {
      {"not an object", false, json::array(), kPlacementBodyInvalidText},
      {"mode not a text", false, {{"mode", 3}}, kPlacementBodyInvalidText},
      {"mode null", true, {{"mode", nullptr}}, kPlacementBodyInvalidText},
      {"unknown mode", false, {{"mode", "grid"}}, kPlacementModeInvalidText},
      {"blank confirmation",
       false,
       {{"mode", "cluster"}, {"confirmation", " \t"}},
       kPlacementAskUserText},
      {"no confirmation",
       true,
       {{"mode", "standalone"}, {"context", ctx(kSession)}},
       kPlacementAskUserText},
      {"agent without conversation",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}},
       kPlacementRecordMissingText},
      {"agent with a long id",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx(std::string(129, 'a'))}},
       kPlacementRecordMissingText},
      {"agent with a path in the id",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx("../x")}},
       kPlacementRecordMissingText},
      {"agent without a record",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx("nobody")}},
       kPlacementAwaitReplyText},
      {"agent with a broken record",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx("broken")}},
       kPlacementRecordInvalidText},
      {"model's own words",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx(kSession)}},
       kPlacementQuoteUserText},
      {"source not the user",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx("wrong-source")}},
       kPlacementQuoteUserText},
      {"record of another conversation",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx("other-id")}},
       kPlacementQuoteUserText},
      {"other schema",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群"}, {"context", ctx("old-schema")}},
       kPlacementQuoteUserText},
      {"auto", true, {{"mode", "auto"}, {"context", ctx(kSession)}}, ""},
      {"empty mode", true, {{"mode", ""}, {"confirmation", "x"}}, ""},
      {"user's own choice", false, {{"mode", "standalone"}, {"confirmation", "独立"}}, ""},
      {"agent quoting the user",
       true,
       {{"mode", "cluster"}, {"confirmation", "集群登录节点"}, {"context", ctx(kSession)}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must show by itself whether it sent a request, so nothing may remain from the one
    // before.
    sent_.clear();
    const auto answer =
        c.agent_call ? agent("server_placement", c.body) : user("server_placement", c.body);
    if (!c.error.empty()) {
      EXPECT_THAT(answer, FailsWith(Eq(c.error)));
      EXPECT_TRUE(sent_.empty());
    } else {
      EXPECT_THAT(answer, Succeeds());
      ASSERT_EQ(sent_.size(), 1u);
      // The conversation context serves only the checks on this side and is taken out before the
      // body goes to the runner.
      EXPECT_FALSE(sent_[0].runner_request["body"].contains("context"));
    }
  }

  // The runner saves a placement only for the user: the agent's other
  // placement calls go as the agent's, its save quoting the user's recorded
  // answer as the user's.
  sent_.clear();
  ASSERT_THAT(agent("server_placement", {{"mode", "auto"}, {"context", ctx(kSession)}}),
              Succeeds());
  EXPECT_EQ(sent_[0].runner_request["body"], json({{"mode", "auto"}}));
  EXPECT_EQ(sent_[0].runner_request["actor"], "agent");
  sent_.clear();
  ASSERT_THAT(agent("server_placement", {{"mode", ""}, {"confirmation", "集群"}}), Succeeds());
  EXPECT_EQ(sent_[0].runner_request["actor"], "agent");
  sent_.clear();
  ASSERT_THAT(
      agent("server_placement",
            {{"mode", "cluster"}, {"confirmation", "集群登录节点"}, {"context", ctx(kSession)}}),
      Succeeds());
  // The confirmation arrives as a plain text and leaves as an object that names its source, its
  // text and the conversation it was quoted from. The text is the form without surrounding blanks,
  // not the raw text of the record.
  EXPECT_EQ(sent_[0].runner_request["body"],
            json({{"mode", "cluster"},
                  {"confirmation",
                   {{"source", "user"}, {"text", "集群登录节点"}, {"sessionId", kSession}}}}));
  EXPECT_EQ(sent_[0].runner_request["actor"], "user");
}

// A reply says what the server is only when it plainly names one type:
// whatever else a message holds (a negation, a question, a doubt, a
// condition, both types, a request, a bare yes) says nothing.
TEST(PlacementAnswer, OnlyAPlainAnswerNamesAType) {
  struct Case {
    const char* reply;
    std::optional<std::string_view> says;
  };
  // A closing "。" or "！" does not spoil an answer, while "？", "?" and "…" do. Length is no
  // obstacle either: "这是集群的登录节点。" names a cluster, but "是集群还是独立服务器" names both types and so gives
  // nothing. When extending the rules, add the reply to the list with its near neighbours, since a
  // wrongly read answer would let the agent save a type the user never stated.
  const std::vector<Case> cases = {
      {"集群", "cluster"},
      {"  集群登录节点 \n", "cluster"},
      {"是集群", "cluster"},
      {"这是集群的登录节点。", "cluster"},
      {"登录节点", "cluster"},
      {"cluster", "cluster"},
      {"It\u2019s a cluster login node.", "cluster"},
      {"Yes, a Slurm cluster", "cluster"},
      {"独立服务器", "standalone"},
      {"是独立服务器", "standalone"},
      {"这是一台独立服务器！", "standalone"},
      {"单机", "standalone"},
      {"Standalone", "standalone"},
      {"a standalone server", "standalone"},
      {"不是集群", std::nullopt},
      {"不是独立服务器", std::nullopt},
      {"集群吗？", std::nullopt},
      {"cluster?", std::nullopt},
      {"应该是集群吧", std::nullopt},
      {"可能是独立服务器", std::nullopt},
      {"集群…", std::nullopt},
      {"是集群还是独立服务器", std::nullopt},
      {"standalone cluster", std::nullopt},
      {"not a cluster", std::nullopt},
      {"I think it's a cluster", std::nullopt},
      {"maybe standalone", std::nullopt},
      {"如果有 sbatch 就是集群", std::nullopt},
      {"是的", std::nullopt},
      {"yes", std::nullopt},
      {"帮我配置这台服务器", std::nullopt},
      {"运行吧", std::nullopt},
      {"", std::nullopt},
  };
  // The reply is printed on failure because the cases have no other name.
  for (const Case& c : cases) EXPECT_EQ(placement_answer(c.reply), c.says) << c.reply;
}

// The agent's quote of the user's latest message saves a type only when that
// message answered the question with the same type.
TEST_F(PersonalComputeTest, PlacementNeedsTheUsersAnswerOfThatType) {
  struct Case {
    const char* reply;
    const char* mode;
    bool saved;
  };
  // The quote is the recorded reply itself in each case, so the quote check passes and the refusal
  // can come only from the meaning of the answer. For example, "独立服务器" reads as standalone, which
  // differs from the requested "cluster" and is not saved; "应该是集群吧" reads as no type at all and
  // fails even with the matching mode.
  const std::vector<Case> cases = {
      {"集群登录节点", "cluster", true},
      {"独立服务器", "standalone", true},
      {"独立服务器", "cluster", false},
      {"集群", "standalone", false},
      {"帮我检查一下这台服务器", "cluster", false},
      {"好的", "standalone", false},
      {"应该是集群吧", "cluster", false},
      {"不是独立服务器", "standalone", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.reply) + " as " + c.mode);
    write_record(kSession,
                 {{"schema", 1}, {"source", "user"}, {"sessionId", kSession}, {"text", c.reply}});
    sent_.clear();
    const auto answer = agent(
        "server_placement",
        {{"mode", c.mode}, {"confirmation", c.reply}, {"context", {{"sessionId", kSession}}}});
    if (c.saved) {
      EXPECT_THAT(answer, Succeeds());
      ASSERT_EQ(sent_.size(), 1u);
      EXPECT_EQ(sent_[0].runner_request["body"]["mode"], c.mode);
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(kPlacementUnansweredText)));
      EXPECT_TRUE(sent_.empty());
    }
  }
}

// An agent's "workflow_prepare" that repeats an interrupted call sends the
// runner that call's origin (the account, the conversation's project and the
// conversation, the body's "requestId", the call's id and digest); without
// recovery ids, or for a conversation filed under no project, none.
TEST_F(PersonalComputeTest, RepeatedPrepareSendsTheOriginOfItsCall) {
  ::zelqa::testing::write_text(
      home() / "dsh-home" / "storages" / "workspace.json",
      json({{"tables",
             {{"workspaces", {{"p1", {{"title", "Liver"}, {"sessionIds", {kSession}}}}}}}}})
          .dump());
  const std::string digest(64, 'c');
  // The body names no conversation, so the one in the origin can come only from the recovery ids.
  const json body = {{"workflow", "rnaseq"}, {"requestId", "r-1"}};
  const struct {
    const char* name;
    std::optional<PrepareRecoveryIds> recovery;
    // Null means that the script must carry an empty origin.
    json origin;
  } cases[] = {
      {"filed", PrepareRecoveryIds{kSession, "call-1", digest},
       json::array({kAccountRef, "p1", kSession, "r-1", "call-1", digest})},
      {"no ids", std::nullopt, nullptr},
      {"unfiled", PrepareRecoveryIds{"conv-9", "call-1", digest}, nullptr},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    sent_.clear();
    ASSERT_THAT(
        personal_compute_operation(links_, kServerId, "workflow_prepare", body, true, one.recovery),
        Succeeds());
    // The first request asks about the bundle; the origin belongs to the second, the prepare
    // itself.
    ASSERT_EQ(sent_.size(), 2u);
    const std::string& script = sent_[1].request.command;
    const auto start = script.find("ORIGIN = '");
    ASSERT_NE(start, std::string::npos);
    // This marker is 10 characters long with its opening quote, one fewer than the request's.
    const auto end = script.find('\'', start + 10);
    const std::string encoded = script.substr(start + 10, end - start - 10);
    if (one.origin.is_null()) {
      // The marker stays in the script even without an origin, with nothing between its quotes.
      EXPECT_EQ(encoded, "");
    } else {
      const auto decoded = base::base64_decode(encoded);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(json::parse(*decoded), one.origin);
    }
  }
}

// Before a workflow needs it the bundle's place is asked for; only a bundle
// that is not ready there is copied, and a failed copy ends the call.
TEST_F(PersonalComputeTest, BundleCopyBeforeWorkflows) {
  for (const char* name : {"workflow_prepare", "workflow_plan", "workflow_environment"}) {
    SCOPED_TRACE(name);
    sent_.clear();
    staged_.clear();
    replies_["workflow_bundle_status"] = {
        {"result", {{"path", "/h/k.zip"}, {"ready", true}, {"sha256", "x"}}}};
    ASSERT_THAT(user(name), Succeeds());
    EXPECT_TRUE(staged_.empty());
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].runner_request["action"], "workflow_bundle_status");
    EXPECT_EQ(sent_[0].runner_request["actor"], "user");
    // The preliminary question carries an empty body of its own and nothing of the operation's
    // body.
    EXPECT_EQ(sent_[0].runner_request["body"], json::object());

    sent_.clear();
    const json missing = {{"path", "/h/k.zip"}, {"ready", false}, {"sha256", nullptr}};
    replies_["workflow_bundle_status"] = {{"result", missing}};
    ASSERT_THAT(user(name), Succeeds());
    ASSERT_EQ(staged_.size(), 1u);
    // The copy receives the runner's status unchanged, so the path to copy to is the one the
    // server reported.
    EXPECT_EQ(staged_[0], json({{"server", kServerId}, {"status", missing}}));
    // After the copy the operation follows at once; the status is not asked for a second time,
    // which would make three requests.
    EXPECT_EQ(sent_.size(), 2u);

    sent_.clear();
    stage_error_ = "流程源码传输未完成";
    EXPECT_THAT(user(name), FailsWith(Eq("流程源码传输未完成")));
    // The status reply still says the bundle is missing, so the copy is tried again and fails. The
    // operation must then never be sent, as the server would lack the code it runs.
    EXPECT_EQ(sent_actions(), std::vector<std::string>{"workflow_bundle_status"});
    // Cleared so that the next refusal can come only from the status reply, and so that the next
    // operation's copy succeeds.
    stage_error_.clear();

    sent_.clear();
    replies_["workflow_bundle_status"] = {{"error", "Invalid runner path"}};
    EXPECT_THAT(user(name), FailsWith(Eq("Invalid runner path")));
    EXPECT_EQ(sent_.size(), 1u);
  }
  // Other workflow operations copy nothing.
  sent_.clear();
  staged_.clear();
  ASSERT_THAT(user("workflow_readiness"), Succeeds());
  EXPECT_EQ(sent_actions(), std::vector<std::string>{"workflow_readiness"});
}

// The agent's decisions need the user's recorded instruction, which a
// confirmation carries to the runner; the page's go as they are.
TEST_F(PersonalComputeTest, UserInstructionForWorkflowDecisions) {
  const json body = {{"id", "plan-1"}, {"context", {{"sessionId", kSession}}}};
  for (const char* name : {"workflow_confirm", "workflow_resume"}) {
    SCOPED_TRACE(name);
    sent_.clear();
    // No record exists yet, and the next call does not even name a conversation; both count as
    // having no instruction.
    EXPECT_THAT(agent(name, body), FailsWith(Eq(kNoUserInstructionText)));
    EXPECT_THAT(agent(name, {{"id", "plan-1"}}), FailsWith(Eq(kNoUserInstructionText)));
    EXPECT_TRUE(sent_.empty());
    // The body must be an object, so a bare plan id is refused even from the user.
    EXPECT_THAT(user(name, "plan-1"), FailsWith(Eq(kWorkflowBodyInvalidText)));
    ASSERT_THAT(user(name, body), Succeeds());
    // The context is dropped here too, and no "intent" is added to the user's own decision.
    EXPECT_EQ(sent_.back().runner_request["body"], json({{"id", "plan-1"}}));
  }
  // An instruction record that names another conversation is an error, not a go-ahead.
  write_record(
      kSession,
      {{"schema", 1}, {"source", "user"}, {"sessionId", "else"}, {"executionRequested", true}});
  // The record is filed under this conversation but names "else", so it must not authorise the
  // confirmation. Only the failure is checked, not its text.
  EXPECT_FALSE(agent("workflow_confirm", body).has_value());

  write_instruction(kSession);
  sent_.clear();
  ASSERT_THAT(agent("workflow_confirm", body), Succeeds());
  // Refers into sent_, so it must not be read after the next call, which appends to that vector
  // and may move its elements.
  const json& sent = sent_.back().runner_request;
  EXPECT_EQ(sent["actor"], "user");
  EXPECT_FALSE(sent["body"].contains("context"));
  EXPECT_EQ(sent["body"]["intent"]["text"], "运行这个流程");
  ASSERT_THAT(agent("workflow_resume", body), Succeeds());
  // A resume still needs the instruction but does not pass it on; only the confirmation carries
  // it.
  EXPECT_FALSE(sent_.back().runner_request["body"].contains("intent"));
}

// A plan is always sent deferred with its real caller; the agent's plans
// leave an inbox entry for the page, also when the workflow still lacks its
// environment.
TEST_F(PersonalComputeTest, DeferredPlansAndTheInbox) {
  const json body = {
      {"workflow", "rnaseq"}, {"selection", {{"a", 1}}}, {"context", {{"sessionId", kSession}}}};
  replies_["workflow_deferred_plan"] = {
      {"result", {{"plan", {{"id", "p-7"}}}, {"confirmed", false}}}};
  ASSERT_THAT(user("workflow_plan", body), Succeeds());
  // Unlike a confirmation, a plan keeps its body whole, context included, wrapped beside the real
  // caller and the instruction. No instruction is recorded at this point, so "intent" is null.
  EXPECT_EQ(sent_.back().runner_request["body"],
            json({{"actor", "user"}, {"body", body}, {"intent", nullptr}}));
  EXPECT_EQ(sent_.back().runner_request["actor"], "user");
  // Only an agent's plan leaves an entry.
  EXPECT_FALSE(fs::exists(home() / "workflow-inbox.json"));

  struct Case {
    const char* what;
    // The whole runner envelope, holding either "result" or "error".
    json reply;
    std::string id;  // empty: a fresh UUID
    std::string state;
    // When empty the call succeeds and returns the reply's "result"; otherwise the caller gets
    // this text although an inbox entry was written.
    std::string error;
  };
  // The entry's id is the operation's number when there is one and the plan's otherwise: the
  // queued reply has both "op-2" and "p-7" and is filed as "op-2". A state given in the reply is
  // kept, as "preparing" shows. The two environment errors have no number, so their entries get a
  // fresh one.
  const std::vector<Case> cases = {
      {"planned",
       {{"result", {{"plan", {{"id", "p-7"}}}, {"confirmed", false}}}},
       "p-7",
       "planned",
       ""},
      {"queued",
       {{"result", {{"operationId", "op-2"}, {"plan", {{"id", "p-7"}}}, {"confirmed", true}}}},
       "op-2",
       "queued",
       ""},
      {"preparing",
       {{"result", {{"operationId", "op-3"}, {"state", "preparing"}, {"confirmed", true}}}},
       "op-3",
       "preparing",
       ""},
      {"no environment",
       {{"error", "先选择并检查此流程的运行环境"}},
       "",
       "needs_environment",
       "先选择并检查此流程的运行环境"},
      {"step not ready",
       {{"error", "比对尚不能运行：缺少索引"}},
       "",
       "needs_environment",
       "比对尚不能运行：缺少索引"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removed so that the entry read below must come from this case's call.
    fs::remove(home() / "workflow-inbox.json");
    replies_["workflow_deferred_plan"] = c.reply;
    const auto answer = agent("workflow_plan", body);
    if (c.error.empty()) {
      EXPECT_THAT(answer, HoldsValue(c.reply["result"]));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(c.error)));
    }
    const json entry = inbox();
    EXPECT_EQ(entry["host"], kServerId);
    EXPECT_EQ(entry["state"], c.state);
    EXPECT_EQ(entry["workflow"], "rnaseq");
    // Holds the complete body of the call, not just its "selection" member.
    EXPECT_EQ(entry["selection"], body);
    EXPECT_EQ(entry["context"], body["context"]);
    if (c.id.empty()) {
      EXPECT_THAT(entry["id"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f-]{36}"));
    } else {
      EXPECT_EQ(entry["id"], c.id);
    }
  }

  // Another failure, or a plan without a number, leaves no entry.
  fs::remove(home() / "workflow-inbox.json");
  replies_["workflow_deferred_plan"] = {{"error", "Unsupported action"}};
  EXPECT_THAT(agent("workflow_plan", body), FailsWith(Eq("Unsupported action")));
  replies_["workflow_deferred_plan"] = {{"result", {{"confirmed", true}}}};
  EXPECT_THAT(agent("workflow_plan", body), FailsWith(Eq(kTaskIdMissingText)));
  EXPECT_FALSE(fs::exists(home() / "workflow-inbox.json"));

  // The agent's plans above went through without any instruction, unlike its confirmations. With
  // one recorded, the outer actor becomes the user while the inner one still names the agent as
  // the real caller, so the runner can tell both.
  write_instruction(kSession);
  replies_["workflow_deferred_plan"] = {{"result", {{"operationId", "op-9"}}}};
  ASSERT_THAT(agent("workflow_plan", body), Succeeds());
  const json& sent = sent_.back().runner_request;
  EXPECT_EQ(sent["actor"], "user");
  EXPECT_EQ(sent["body"]["actor"], "agent");
  EXPECT_EQ(sent["body"]["body"], body);
  EXPECT_EQ(sent["body"]["intent"]["text"], "运行这个流程");
}

// The stage child: its reply judged, its error output read while its input
// is written (the child below reports much before it reads), and a child
// that never answers killed at the limit.
TEST(StageChild, RepliesAndLimits) {
  ::zelqa::testing::TempDir temp;
  const auto script = [&](const std::string& name, const std::string& text) {
    ::zelqa::testing::write_text(temp / name, text);
    return temp / name;
  };
  // 4 MiB is far more than a pipe holds. The echo child first reports about 1.8 MB (9 bytes,
  // 200000 times) and starts reading only when that write is done. A parent that wrote all its
  // input before reading the error output would wait on the child while the child waits on it.
  const std::string big(4 * 1024 * 1024, 'x');
  const auto echo =
      script("echo.cjs",
             "process.stderr.write('progress '.repeat(200000) + '\\n', () => {\n"
             "  const parts = []; process.stdin.on('data', (c) => parts.push(c));\n"
             "  process.stdin.on('end', () => process.stdout.write(JSON.stringify({size: "
             "Buffer.concat(parts).length})));\n"
             "});\n");
  EXPECT_THAT(run_stage_child(ZELQA_SSH_NODE, echo, big), HoldsValue(json{{"size", big.size()}}));

  // This child answers and ends without reading its input. The unfinished write must not hide the
  // error it reported.
  const auto refuse =
      script("refuse.cjs", "process.stdout.write(JSON.stringify({error: '流程源码写入失败'}));\n");
  EXPECT_THAT(run_stage_child(ZELQA_SSH_NODE, refuse, big), FailsWith(Eq("流程源码写入失败")));
  const auto garbled =
      script("garbled.cjs", "process.stdin.resume(); process.stdout.write('half');\n");
  // "half" is no JSON, and the silent child below writes nothing at all; both count as an
  // unfinished copy. These children end once their input is closed, so they also depend on the
  // parent closing it.
  EXPECT_THAT(run_stage_child(ZELQA_SSH_NODE, garbled, "{}"), FailsWith(Eq(kStageUnfinishedText)));
  const auto silent = script("silent.cjs", "process.stdin.resume();\n");
  EXPECT_THAT(run_stage_child(ZELQA_SSH_NODE, silent, "{}"), FailsWith(Eq(kStageUnfinishedText)));
  // The timer keeps the child alive after its input has ended, so only the time limit can stop it.
  // The short limit here keeps the test quick.
  const auto hang = script("hang.cjs", "process.stdin.resume(); setInterval(() => {}, 1000);\n");
  EXPECT_THAT(run_stage_child(ZELQA_SSH_NODE, hang, "{}", std::chrono::milliseconds(500)),
              FailsWith(Eq(kStageTimeoutText)));
  // A program that cannot be started must come back as an error; its text is left open.
  EXPECT_FALSE(run_stage_child(temp / "no-node", echo, "{}").has_value());
}

// The stage request's members in their order.
TEST(StageChild, RequestForm) {
  // The bundle travels as base64: the three bytes of "zip" become "emlw" with no padding. The
  // comparison is on text because parsed JSON would not show the order, and a default JSON object
  // would sort its members and put "bundle" before "connection". An unknown digest stays in the
  // request as null.
  const std::string request = stage_request_json({{"host", "h"}}, "zip", "/h/k.zip", nullptr);
  EXPECT_EQ(
      request,
      R"({"connection":{"host":"h"},"bundle":"emlw","destination":"/h/k.zip","sha256":null})");
  // The stage script is looked up beside the client script, in the same directory.
  EXPECT_EQ(stage_script_path("/opt/z/ssh/client.cjs"), fs::path("/opt/z/ssh/stage-workflows.cjs"));
}

// The command: only the "ui" view may call it, with the fixed text of the
// server commands; its actions route by their exact names.
TEST(PersonalComputeCommand, ViewsAndRoutes) {
  ::zelqa::testing::TempDir temp;
  // Passed on by address, so it must be declared before the servers object that uses it and is
  // destroyed after it.
  os::MemoryCredentialStore store;
  const auto servers = std::make_shared<connection::Servers>(
      connection::ServersSetup{.home = temp / "account", .store = &store});
  command::CommandTable table;
  // The archive export is left empty because no call below exports anything.
  transfers::register_personal_compute_command(
      table,
      {.servers = servers, .running = std::make_shared<RunningOperations>(), .export_archive = {}});
  // Sends one command through the table and returns its only answer. The server id is always
  // empty, so an action that needs a server stops with the missing-server text, and the answers
  // show which actions need none.
  const auto call = [&](const std::string& view, const std::string& action, const json& body) {
    command::testing::Answers answers;
    table.dispatch(command::CommandCall{view, "personal_compute",
                                        json{{"id", ""}, {"action", action}, {"body", body}},
                                        answers.responder()},
                   command::testing::inline_runner());
    EXPECT_TRUE(answers.wait_for(1));
    return answers.only();
  };
  // Written out here and not taken from a constant, so a change of the wording is noticed.
  const std::string refused = "仅服务器管理界面可修改服务器";
  // The list mixes actions that need no server with ones that do, so the refusal of the view must
  // come before any routing.
  for (const char* action : {"workflow_catalog", "transfers", "server_delete_confirm", "jobs"}) {
    SCOPED_TRACE(action);
    EXPECT_THAT(call("dsh", action, json::object()), FailsWith(Eq(refused)));
  }
  EXPECT_THAT(call("ui", "transfers", json::object()), HoldsValue(json::array()));
  EXPECT_THAT(call("ui", "workflow_inbox", json::object()), HoldsValue(json(nullptr)));
  EXPECT_THAT(call("ui", "workflow_catalog", json::object()), Succeeds());
  // "Jobs" is no action, yet the answer is about the server, as the missing id is noticed first.
  EXPECT_THAT(call("ui", "Jobs", json::object()), FailsWith(Eq(connection::kServerMissingText)));
  EXPECT_THAT(call("ui", "install_environment", json::object()),
              FailsWith(Eq(connection::kServerMissingText)));
  // The id must be a text; a number is refused and not converted.
  EXPECT_THAT(call("ui", "transfer_resume", {{"id", 7}}),
              FailsWith(Eq(transfers::kTransferIdInvalidText)));
  // "schedule" reaches the dispatch only with a list of server ids; its own
  // checks answer before any server is asked.
  for (const json& hosts : {json("a"), json(nullptr), json::array({"a", 1})}) {
    SCOPED_TRACE(hosts.dump());
    EXPECT_THAT(call("ui", "schedule", {{"hosts", hosts}, {"spec", {{"id", "t1"}}}}),
                FailsWith(Eq(transfers::kCandidatesInvalidText)));
  }
  // An empty list is well formed but has no candidates, and this is reported before the absent
  // "spec". With one candidate given, the missing task id is reported next.
  EXPECT_THAT(call("ui", "schedule", {{"hosts", json::array()}}),
              FailsWith(Eq(transfers::kNoCandidatesText)));
  EXPECT_THAT(call("ui", "schedule", {{"hosts", json::array({"a"})}}),
              FailsWith(Eq(transfers::kStableTaskIdMissingText)));
  // Only the calls with malformed host lists named the task "t1", so no file for it may have been
  // written.
  EXPECT_FALSE(fs::exists(temp / "account" / "ssh-dispatch" / "t1.json"));
}

}  // namespace
}  // namespace zelqa::remote::compute
