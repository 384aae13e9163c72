// One recovery run against a plug-in played by the test, with the model
// right asked of the test hub's real "/api/llm/models": which items are
// candidates, the account, funds and model checks, the run's budget and the
// changes that stop it, and the resumption of a confirmed workflow job.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peers/hub_model_service.h"
#include "peers/test_hub.h"
#include "recovery_fixture.h"
#include "testing/matchers.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;
using testing::kAccountRef;
using testing::kAgentUrl;
using testing::kProject;
using testing::kSession;
using zelqa::testing::HoldsValue;

constexpr char kDigest[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

json item(std::string id, const json& extra = json::object()) {
  json value = testing::merged(testing::RecoveryFixture::item_of_conversation(),
                               {{"id", std::move(id)},
                                {"revision", 4},
                                {"reason", "interrupted_stream"},
                                {"cause", "interrupted_stream"},
                                {"tools", json::array()}});
  return testing::merged(std::move(value), extra);
}

json workflow_tool(std::string call_id) {
  return {{"name", "mcp__kavrel_ssh__workflow_resume"}, {"serverId", "srv-1"}, {"jobId", "job-7"},
          {"callId", std::move(call_id)}};
}

class RecoveryRunTest : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  void SetUp() override {
    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    hub_->add_account({.username = "lin", .password = "pw", .id = "5c1f2a3e-0000-4000-8000-000000000001"});
    credentials_ = {hub_->address(), hub_->issue_tokens("lin").token};
  }

  void pending(json items) { answers_["pending"] = {{"ok", true}, {"items", std::move(items)}}; }

  std::vector<std::string> continued_ids() const {
    std::vector<std::string> ids;
    for (const auto& request : requests_of("continue")) ids.push_back(request["id"]);
    return ids;
  }

  // The server's answer for the job status script: the state (and digest) given.
  void server_reports(std::string state, std::optional<std::string> digest = std::nullopt) {
    server_ = [state, digest](const testing::ServerCall&) -> base::Result<json> {
      json answer = {{"state", state}, {"detail", ""}};
      if (digest) answer["planDigest"] = *digest;
      return json{{"exitCode", 0}, {"stdout", answer.dump()}};
    };
  }

  std::unique_ptr<peers::TestHub> hub_;
};

// Which pending items a run continues, and what it answers: the reasons that
// are never continued, the account, cause and tool-count rules, a list that
// is no array.
TEST_F(RecoveryRunTest, CandidatesAndTheirChecks) {
  const json many_tools = json(std::vector<json>(129, json{{"name", "other"}}));
  const json most_tools = json(std::vector<json>(128, json{{"name", "other"}}));
  struct Case {
    std::string name;
    json pending_answer;
    RecoveryOutcome outcome;
    std::vector<std::string> continued;
  };
  const std::vector<Case> cases = {
      {"no items", {{"items", json::array()}}, RecoveryOutcome::nothing_more, {}},
      {"items not a list", {{"items", "x"}}, RecoveryOutcome::nothing_more, {}},
      {"only in flight", {{"items", {item("a", {{"reason", "in_flight"}})}}}, RecoveryOutcome::retry_later, {}},
      {"never continued",
       {{"items", {item("a", {{"reason", "budget_exhausted"}}), item("b", {{"reason", "request_outcome_unknown"}})}}},
       RecoveryOutcome::nothing_more,
       {}},
      {"interrupted stream", {{"items", {item("a")}}}, RecoveryOutcome::retry_later, {"a"}},
      {"reason not a text", {{"items", {item("a", {{"reason", 3}})}}}, RecoveryOutcome::retry_later, {"a"}},
      {"unknown cause", {{"items", {item("a", {{"cause", "other"}}), item("b")}}}, RecoveryOutcome::retry_later, {"b"}},
      {"another account",
       {{"items", {item("a", {{"accountRef", "acct-other"}}), item("b", {{"accountRef", nullptr}}), item("c")}}},
       RecoveryOutcome::retry_later,
       {"c"}},
      {"129 tools", {{"items", {item("a", {{"tools", many_tools}}), item("b", {{"tools", "x"}})}}},
       RecoveryOutcome::retry_later,
       {}},
      {"128 tools", {{"items", {item("a", {{"tools", most_tools}})}}}, RecoveryOutcome::retry_later, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    answers_["pending"] = c.pending_answer;
    EXPECT_THAT(run_recovery(services()), HoldsValue(c.outcome));
    EXPECT_EQ(continued_ids(), c.continued);
  }
}

// "continue" carries the item's id, revision and account reference, every
// tool entry verified (unknown when it cannot be told) and the cause's
// stamp, to the agent's address; the model list is asked once per run.
TEST_F(RecoveryRunTest, ContinueCarriesTheVerifiedTools) {
  pending({item("a", {{"tools", {{{"name", "mcp__probe__echo"}, {"callId", "c1"}}}}}), item("b")});
  hub_->clear_requests();
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  const auto sent = requests_of("continue");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], json({{"action", "continue"},
                           {"id", "a"},
                           {"revision", 4},
                           {"accountRef", kAccountRef},
                           {"fundingStamp", "interrupted-stream"},
                           {"tools",
                            {{{"name", "mcp__probe__echo"},
                              {"callId", "c1"},
                              {"state", "unknown"},
                              {"summary", "原操作的状态尚未核实"}}}}}));
  EXPECT_EQ(request_urls_.back(), kAgentUrl);
  const auto models = hub_->requests_to(peers::kHubModelsPath);
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].header("Authorization").value_or(""), "Bearer " + credentials_.token);
}

// Without an agent address a run does nothing more; a failed pending request
// or account check is the run's error.
TEST_F(RecoveryRunTest, NoAgentOrFailedRequests) {
  url_.clear();
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::nothing_more));
  EXPECT_TRUE(requests_.empty());
  url_ = kAgentUrl;
  answers_["pending"] = "rpc failed";
  EXPECT_THAT(run_recovery(services()), zelqa::testing::FailsWith("rpc failed"));
  pending({item("a")});
  auto failing = services();
  failing.account_refs = [](const std::filesystem::path&) -> base::Result<account::HubAccountRefs> {
    return base::fail("UNAUTHORIZED: 请登录");
  };
  EXPECT_THAT(run_recovery(failing), zelqa::testing::FailsWith("UNAUTHORIZED: 请登录"));
  EXPECT_TRUE(requests_of("continue").empty());
}

// The funds rule of "awaiting_funds": credit, quota of a plan that has not
// ended, or team credit; "ok" false refuses whatever the rest says.
TEST_F(RecoveryRunTest, FundsRule) {
  const auto now = clock_->wall_now();  // 2024-01-01T00:00:00Z
  const json broke = {{"ok", true},          {"tier", "pro"},           {"plan", "monthly"},
                      {"plan_ends_at", "2023-12-31T00:00:00Z"}, {"credit_balance", 0},
                      {"plan_quota_remaining", 50}};
  struct Case {
    std::string name;
    json changes;
    bool funded;
  };
  const std::vector<Case> cases = {
      {"zero credit, ended plan with quota, no team", json::object(), false},
      {"the same with team credit", {{"team", {{"id", "t1"}, {"credit_balance", 5}}}}, true},
      {"the same with an empty team", {{"team", {{"id", "t1"}, {"credit_balance", 0}}}}, false},
      {"plan ending at this second", {{"plan_ends_at", "2024-01-01T00:00:00Z"}}, false},
      {"plan still running", {{"plan_ends_at", "2024-02-01T00:00:00Z"}}, true},
      {"plan end unreadable", {{"plan_ends_at", "soon"}}, true},
      {"credit", {{"credit_balance", 0.5}}, true},
      {"credit as text", {{"credit_balance", "9"}, {"plan_quota_remaining", nullptr}}, false},
      {"not ok", {{"ok", false}, {"credit_balance", 9}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json answer = broke;
    answer.update(c.changes);
    EXPECT_EQ(funding_stamp(answer, now).has_value(), c.funded);
  }
}

// The stamp is stable for one answer and changes with each of the seven
// hashed values, and only with those.
TEST_F(RecoveryRunTest, FundingStampFollowsEachHashedValue) {
  const auto now = clock_->wall_now();
  const json base = {{"ok", true},          {"tier", "pro"},        {"plan", "monthly"},
                     {"plan_ends_at", "2024-06-01T00:00:00Z"},     {"credit_balance", 3},
                     {"plan_quota_remaining", 7}, {"team", {{"id", "t1"}, {"credit_balance", 2}}},
                     {"nickname", "x"}};
  const auto stamp = funding_stamp(base, now);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size(), 64u);
  EXPECT_EQ(funding_stamp(base, now), stamp);
  const std::vector<json::json_pointer> hashed = {
      json::json_pointer("/tier"),           json::json_pointer("/plan"),
      json::json_pointer("/plan_ends_at"),   json::json_pointer("/credit_balance"),
      json::json_pointer("/plan_quota_remaining"), json::json_pointer("/team/id"),
      json::json_pointer("/team/credit_balance")};
  for (const auto& pointer : hashed) {
    SCOPED_TRACE(pointer.to_string());
    json changed = base;
    changed[pointer] = pointer.to_string() == "/plan_ends_at" ? json("2024-07-01T00:00:00Z") : json(9);
    EXPECT_NE(funding_stamp(changed, now), stamp);
  }
  json other = base;
  other["nickname"] = "y";
  EXPECT_EQ(funding_stamp(other, now), stamp);
}

// An "awaiting_funds" item goes on with the stamp of the billing answer "me"
// (asked once per run with a null body); unfunded, it is skipped.
TEST_F(RecoveryRunTest, AwaitingFundsAsksBillingOnce) {
  pending({item("a", {{"cause", "awaiting_funds"}}), item("b", {{"cause", "awaiting_funds"}})});
  billing_answer_ = {{"ok", true}, {"credit_balance", 12}};
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  ASSERT_EQ(billing_calls_.size(), 1u);
  EXPECT_EQ(billing_calls_[0], json({{"action", "me"}, {"body", nullptr}}));
  const auto sent = requests_of("continue");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["fundingStamp"], *funding_stamp(billing_answer_, clock_->wall_now()));

  requests_.clear();
  billing_answer_ = {{"ok", true}, {"credit_balance", 0}};
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_TRUE(requests_of("continue").empty());
}

// The model right: an entry of one of the two models that is not disabled.
TEST_F(RecoveryRunTest, ModelsRule) {
  struct Case {
    std::string name;
    json answer;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"enabled false", {{"ok", true}, {"models", {{{"id", "rozodezi-flash"}, {"enabled", false}}}}}, false},
      {"no enabled member", {{"ok", true}, {"models", {{{"id", "rozodezi-flash"}}}}}, true},
      {"the other model", {{"ok", true}, {"models", {{{"id", "rozodezi-V4.1-flash-1017"}, {"enabled", true}}}}}, true},
      {"another model only", {{"ok", true}, {"models", {{{"id", "rozodezi-pro"}}}}}, false},
      {"not ok", {{"ok", false}, {"models", {{{"id", "rozodezi-flash"}}}}}, false},
      {"models not a list", {{"ok", true}, {"models", "rozodezi-flash"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(enabled_model_entry(c.answer), c.allowed);
  }
}

// What the hub answers decides the run: a list without the right, a refusal,
// a body that is no JSON, a token that changed meanwhile all skip the item.
TEST_F(RecoveryRunTest, ModelListFromTheHub) {
  struct Case {
    std::string name;
    peers::HubReply reply;
    bool token_changes;
    bool continued;
  };
  const std::vector<Case> cases = {
      {"the hub's list", peers::HubReply{.builtin = true}, false, true},
      {"disabled", peers::HubReply::json(200, {{"ok", true}, {"models", {{{"id", "rozodezi-flash"}, {"enabled", false}}}}}),
       false, false},
      {"refused", peers::HubReply::json(503, {{"ok", true}, {"models", {{{"id", "rozodezi-flash"}}}}}), false, false},
      {"not JSON", peers::HubReply::text(200, "ok"), false, false},
      {"token renewed meanwhile", peers::HubReply{.builtin = true}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    pending({item("a")});
    hub_->script("GET", peers::kHubModelsPath, c.reply);
    auto services = this->services();
    int checks = 0;
    services.hub_account = [&](const std::filesystem::path&) -> base::Result<account::HubCredentials> {
      auto credentials = credentials_;
      if (c.token_changes && ++checks > 1) credentials.token = "other";
      return credentials;
    };
    EXPECT_THAT(run_recovery(services), HoldsValue(RecoveryOutcome::retry_later));
    EXPECT_EQ(requests_of("continue").size(), c.continued ? 1u : 0u);
  }
}

// A change of the account or of the agent's address while the tools are
// verified stops the run with "retry later" before anything is continued; a
// change of the sign-in before it skips the item.
TEST_F(RecoveryRunTest, ChangesStopTheRun) {
  const json tools = {workflow_tool("c1")};
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"account", [this] { refs_.account_ref = "acct-ref-2"; }},
      {"sign-in", [this] { refs_.session_epoch = "epoch-ref-2"; }},
      {"agent address", [this] { url_ = "http://127.0.0.1:10/"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    refs_ = {kAccountRef, testing::kEpochRef};
    url_ = kAgentUrl;
    pending({item("a", {{"tools", tools}}), item("b")});
    server_ = [&](const testing::ServerCall&) -> base::Result<json> {
      c.change();
      return base::fail("服务器不存在");
    };
    EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
    EXPECT_TRUE(requests_of("continue").empty());
  }
  // Changed before the item's tools are looked at: the item alone is skipped.
  requests_.clear();
  refs_ = {kAccountRef, testing::kEpochRef};
  server_ = nullptr;
  pending({item("a", {{"cause", "awaiting_funds"}}), item("b")});
  billing_answer_ = {{"ok", true}, {"credit_balance", 1}};
  int billed = 0;
  auto services = this->services();
  services.billing = [&](const std::filesystem::path&, std::string_view, const json&) -> base::Result<json> {
    ++billed;
    refs_.session_epoch = "epoch-ref-3";
    return billing_answer_;
  };
  EXPECT_THAT(run_recovery(services), HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_EQ(billed, 1);
  EXPECT_TRUE(requests_of("continue").empty());
}

// The 90 s budget: once it has passed, the next item waits for the next run,
// and the remaining tool entries of an item are no longer read.
TEST_F(RecoveryRunTest, BudgetOfARun) {
  pending({item("a", {{"tools", {workflow_tool("c1"), workflow_tool("c2")}}}), item("b")});
  server_ = [this](const testing::ServerCall&) -> base::Result<json> {
    clock_->advance(std::chrono::seconds(91));
    return base::fail("服务器不存在");
  };
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_EQ(server_calls_.size(), 1u);
  EXPECT_EQ(continued_ids(), std::vector<std::string>{"a"});
}

// A stopped job with a confirmed plan is claimed and resumed; a claim whose
// revision is not a non-negative integer, or refused, ends it without a
// workflow request.
TEST_F(RecoveryRunTest, ResumeAfterTheClaim) {
  struct Case {
    std::string name;
    json claim;
    bool resumed;
  };
  const std::vector<Case> cases = {
      {"revision -1", {{"ok", true}, {"revision", -1}}, false},
      {"revision as text", {{"ok", true}, {"revision", "3"}}, false},
      {"revision 1.5", {{"ok", true}, {"revision", 1.5}}, false},
      {"refused", {{"ok", false}, {"revision", 5}}, false},
      {"claimed", {{"ok", true}, {"revision", 5}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requests_.clear();
    compute_calls_.clear();
    const json pending_item = item("a", {{"tools", {workflow_tool("c1")}}});
    pending({pending_item});
    answers_["claimWorkflow"] = c.claim;
    // The plug-in's record after the claim carries its new revision.
    on_request_ = [&](const std::string& action) {
      if (action == "claimWorkflow") {
        json claimed = pending_item;
        claimed["revision"] = c.claim["revision"];
        pending({claimed});
      }
    };
    server_reports("interrupted", kDigest);
    EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
    EXPECT_TRUE(requests_of("continue").empty());
    const auto claims = requests_of("claimWorkflow");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0], json({{"action", "claimWorkflow"},
                               {"accountRef", kAccountRef},
                               {"id", "a"},
                               {"revision", 4},
                               {"callId", "c1"},
                               {"serverId", "srv-1"},
                               {"jobId", "job-7"},
                               {"planDigest", kDigest}}));
    EXPECT_EQ(requests_of("pending").size(), c.resumed ? 2u : 1u);
    if (!c.resumed) {
      EXPECT_TRUE(compute_calls_.empty());
      continue;
    }
    ASSERT_EQ(compute_calls_.size(), 1u);
    EXPECT_EQ(compute_calls_[0].server_id, "srv-1");
    EXPECT_EQ(compute_calls_[0].operation, "workflow_resume");
    EXPECT_TRUE(compute_calls_[0].agent_call);
    EXPECT_EQ(compute_calls_[0].body,
              json({{"id", "job-7"}, {"digest", kDigest}, {"context", {{"sessionId", kSession}, {"projectId", kProject}}}}));
  }
  on_request_ = nullptr;
}

// No resumption when the record no longer matches the claim, the job is no
// longer stopped on the second look, or another tool call is still running
// (then the turn is continued instead).
TEST_F(RecoveryRunTest, ResumeNeedsEveryCheck) {
  const json pending_item = item("a", {{"tools", {workflow_tool("c1")}}});
  answers_["claimWorkflow"] = {{"ok", true}, {"revision", 5}};

  // The record kept its old revision.
  pending({pending_item});
  server_reports("interrupted", kDigest);
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_EQ(requests_of("claimWorkflow").size(), 1u);
  EXPECT_TRUE(compute_calls_.empty());

  // The second look finds the job running again.
  requests_.clear();
  int looks = 0;
  server_ = [&](const testing::ServerCall&) -> base::Result<json> {
    const json answer = ++looks == 1 ? json{{"state", "interrupted"}, {"planDigest", kDigest}} : json{{"state", "running"}};
    return json{{"exitCode", 0}, {"stdout", answer.dump()}};
  };
  on_request_ = [&](const std::string& action) {
    if (action == "claimWorkflow") pending({item("a", {{"revision", 5}, {"tools", {workflow_tool("c1")}}})});
  };
  pending({pending_item});
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_EQ(looks, 2);
  EXPECT_TRUE(compute_calls_.empty());
  on_request_ = nullptr;

  // Another call of the turn still runs: continued, not claimed.
  requests_.clear();
  json running = workflow_tool("c2");
  running["name"] = "mcp__kavrel_ssh__workflow_plan";
  running["jobId"] = "job-8";
  pending({item("a", {{"tools", {workflow_tool("c1"), running}}})});
  int answered = 0;
  server_ = [&](const testing::ServerCall&) -> base::Result<json> {
    const json answer = ++answered == 1 ? json{{"state", "interrupted"}, {"planDigest", kDigest}} : json{{"state", "queued"}};
    return json{{"exitCode", 0}, {"stdout", answer.dump()}};
  };
  EXPECT_THAT(run_recovery(services()), HoldsValue(RecoveryOutcome::retry_later));
  EXPECT_TRUE(requests_of("claimWorkflow").empty());
  const auto sent = requests_of("continue");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["tools"][0]["state"], "stopped");
  EXPECT_EQ(sent[0]["tools"][1]["state"], "running");
  EXPECT_EQ(sent[0]["tools"][1]["summary"], "queued: ");
}

}  // namespace
}  // namespace zelqa::agent::recovery
