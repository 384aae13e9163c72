// Dispatch over scripted candidates: each server's runner answers ("status",
// "jobs", "submit") and load snapshot are set by the test, and every call is
// recorded, so exclusion, scoring, the record and repeated requests can be
// checked without a network. Transfers keep their real records under the
// account home; their copies are played by marking a transfer complete.
#include "remote/transfers/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "os/memory_credential_store.h"
#include "remote/compute/operation_guard.h"
#include "remote/connection/servers.h"
#include "remote/transfers/transfers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;
using ::testing::HasSubstr;
using testing::HoldsValue;
using ::testing::StartsWith;

// The scripted servers approve exactly this text. A task naming the same text with one more letter
// must count as unapproved, so the comparison has to cover the whole id and not just its
// beginning.
constexpr char kImage[] = "conda:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr double kGib = 1024.0 * 1024.0 * 1024.0;

// Builds a load snapshot in which the caller picks the free memory directly. The total is fixed at
// 256 GiB and the used part is what remains: `load(8, 0, 32)` reports 224 GiB used, so total minus
// used gives back 32 GiB.
json load(double cores, double cpu_percent, double free_gib) {
  return {{"cpuPercent", cpu_percent},
          {"logicalCores", cores},
          {"memoryTotal", 256 * kGib},
          {"memoryUsed", 256 * kGib - free_gib * kGib}};
}

// The id is derived from the state, as in "other-queued", so a scripted job does not share an id
// with the task being dispatched. Only its state can then affect the outcome.
json job(const std::string& state) { return {{"id", "other-" + state}, {"state", state}}; }

// One candidate's scripted answers; by default an idle server that approves
// the image and takes the task.
struct Candidate {
  // The status answer carries the fields the exclusion rows alter one at a time: `protection` and
  // `error` for isolation, `images` for approval. The registered `sources` matter when the same
  // server also holds the input.
  base::Result<json> status = json{{"error", nullptr},
                                   {"images", json::array({kImage})},
                                   {"protection", {{"backend", "conda"}}},
                                   {"sources", json::object()}};
  // Eight wholly idle cores and 32 GiB free, which leaves ample room for the 2 cores and 1024 MiB
  // of the default task. With no penalty this server scores 8 + 32 = 40.
  base::Result<json> metrics = load(8, 0, 32);
  base::Result<json> jobs = json::array();
  // The answer is fixed and does not echo the submitted id. A test that dispatches "task-3" still
  // gets a job with the id "task-1" back.
  base::Result<json> submit = json{{"id", "task-1"}};
};

// One recorded request. `body` is null for a metrics query, which has no body of its own, and
// otherwise holds exactly what the dispatch sent.
struct Call {
  std::string server;
  std::string operation;
  json body;
};

// The smallest complete task, with no sources, so by default nothing has to be copied. Members of
// `extra` replace top-level members whole. They cannot remove one, which is why the rows about
// missing members erase them by hand.
json task_spec(json extra = json::object()) {
  json spec = {{"argv", json::array({"true"})},
               {"cpu", 2},
               {"id", "task-1"},
               {"image", kImage},
               {"memoryMb", 1024},
               {"sources", json::array()},
               {"timeoutSeconds", 60}};
  spec.update(extra);
  return spec;
}

// Holds everything a dispatch touches, so several dispatches in one test behave like requests to
// one running program. The callbacks read `candidates_` at the moment of each call. A test can
// therefore change a server's answers between two dispatches and clear `calls_` to look at the
// second one alone.
class Dispatch : public ::testing::Test {
 protected:
  // The callbacks capture the fixture, and the context works with its `running_`. A guard taken on
  // `running_` by a test therefore blocks a dispatch made through this context.
  DispatchContext context() {
    return {.transfer = {.servers = servers_,
                         .running = running_,
                         .export_archive =
                             [this](std::string_view server, const json& source) {
                               // Exports are recorded here and do not pass through `answer()`, so
                               // `on_call_` does not fire for them and an unknown server name is
                               // not refused.
                               calls_.push_back({std::string(server), "export", source});
                               return exported_;
                             },
                         .runner_operation =
                             [this](std::string_view server, std::string_view operation,
                                    const json& body) { return answer(server, operation, body); }},
            .metrics = [this](std::string_view server) -> base::Result<json> {
              // Recorded before the lookup, so a query to a server the test did not script still
              // shows up in the order of calls.
              calls_.push_back({std::string(server), "metrics", nullptr});
              const auto found = candidates_.find(std::string(server));
              if (found == candidates_.end()) return base::fail("服务器不存在");
              return found->second.metrics;
            }};
  }

  // Plays the runner of one server. The call is recorded first, then the hook runs, and only then
  // is the scripted answer looked up.
  base::Result<json> answer(std::string_view server, std::string_view operation, const json& body) {
    // Recording comes before the lookup on purpose of the counts: a status request to an unknown
    // server fails, yet the sources test still expects to find that one call.
    calls_.push_back({std::string(server), std::string(operation), body});
    // The hook may block, which holds the dispatch at a known step. The race test uses this to
    // bring two processes to the same point.
    if (on_call_) on_call_(server, operation);
    const auto found = candidates_.find(std::string(server));
    if (found == candidates_.end()) return base::fail("服务器不存在");
    if (operation == "status") return found->second.status;
    if (operation == "jobs") return found->second.jobs;
    if (operation == "submit") return found->second.submit;
    // An operation with no script fails instead of returning an empty success, so a dispatch that
    // starts using another runner operation makes its test fail.
    return base::fail("<unexpected operation>");
  }

  base::Result<json> dispatch(const std::vector<std::string>& hosts, const json& spec) {
    return dispatch_schedule(context(), hosts, spec);
  }

  // The file name is the task id itself, which is why ids with dots or slashes have to be refused
  // before this path is built.
  fs::path record_path(const std::string& id = "task-1") const {
    return home_ / "ssh-dispatch" / (id + ".json");
  }
  // Parsing throws when the record is missing or is not JSON, so a test that calls this also
  // demands a well-formed record.
  json record(const std::string& id = "task-1") const {
    return json::parse(testing::read_text(record_path(id)));
  }
  // Returns copies in the order of the calls, so the result stays valid after `calls_` is cleared
  // or grows.
  std::vector<Call> calls_of(std::string_view operation) const {
    std::vector<Call> found;
    for (const Call& call : calls_)
      if (call.operation == operation) found.push_back(call);
    return found;
  }
  std::vector<std::string> servers_called() const {
    std::vector<std::string> names;
    for (const Call& call : calls_) names.push_back(call.server);
    return names;
  }

  // The order of these members matters, since C++ initialises them as declared: `home_` is built
  // from `temp_`, and `servers_` takes both `home_` and the address of `store_`. Destruction runs
  // in reverse, so `servers_` goes before the store it points to.
  testing::TempDir temp_;
  const fs::path home_ = temp_ / "account";
  os::MemoryCredentialStore store_;
  connection::Servers servers_{connection::ServersSetup{.home = home_, .store = &store_}};
  compute::RunningOperations running_;
  // Indexing a name that is not there yet creates a default `Candidate`, so a line such as
  // `candidates_["srv-busy"].jobs = ...` scripts an otherwise usable server.
  std::map<std::string, Candidate> candidates_;
  std::vector<Call> calls_;
  std::function<void(std::string_view, std::string_view)> on_call_;
  base::Result<json> exported_ = json::array({{{"name", "reads.fq"}, {"size", 4}}});
};

// Each way a candidate can fail becomes its reason, in this order of checks;
// with no candidate left the dispatch names each one and writes no record.
TEST_F(Dispatch, ExcludedCandidatesCarryTheirReasons) {
  struct Row {
    const char* name;
    Candidate candidate;
    json spec;
    std::string reason;
  };
  // Starts from a usable candidate and applies a single change, so the reason expected in a row
  // can only come from that change.
  const auto with = [](auto change) {
    Candidate candidate;
    change(candidate);
    return candidate;
  };
  const json protected_status = Candidate().status.value();
  // The limits are tested just past the edge: 9 cores against the 8 reported, and 32 * 1024 + 1 =
  // 32769 MiB against 32 GiB, which is 32768 MiB. Values of the wrong type, or missing ones, must
  // lead to a reason as well and not to an exception or a zero.
  const std::vector<Row> rows = {
      {"status fails", with([](Candidate& c) { c.status = base::fail("连接被拒绝"); }), task_spec(),
       "连接被拒绝"},
      {"status not an object", with([](Candidate& c) { c.status = json::array(); }), task_spec(),
       std::string(kIsolationUnavailableText)},
      {"no protection, runner's error", with([&](Candidate& c) {
         // The runner's own error text is preferred when there is no protection, because it tells
         // the user more than the general isolation text does.
         c.status = protected_status;
         (*c.status)["protection"] = nullptr;
         (*c.status)["error"] = "尚未配置";
       }),
       task_spec(), "尚未配置"},
      {"protection missing, error not a text", with([&](Candidate& c) {
         c.status = protected_status;
         // Here the member is absent where the row before had it null, and both count as
         // unprotected. With the number 5 as `error` there is no text to pass on, so the general
         // one is used.
         c.status->erase("protection");
         (*c.status)["error"] = 5;
       }),
       task_spec(), std::string(kIsolationUnavailableText)},
      {"images not an array", with([&](Candidate& c) {
         // The value equals the requested image, but as a bare text. Approval needs a list that
         // contains the image, so this must still be refused.
         c.status = protected_status;
         (*c.status)["images"] = kImage;
       }),
       task_spec(), std::string(kImageNotApprovedText)},
      {"image not approved", Candidate(), task_spec({{"image", std::string(kImage) + "b"}}),
       std::string(kImageNotApprovedText)},
      {"metrics fail", with([](Candidate& c) { c.metrics = base::fail("资源查询失败"); }),
       task_spec(), "资源查询失败"},
      {"more cores than the server has", Candidate(), task_spec({{"cpu", 9}}),
       std::string(kResourcesShortText)},
      {"no cores reported", with([](Candidate& c) { c.metrics = json::object(); }), task_spec(),
       std::string(kResourcesShortText)},
      {"cpu not a number", Candidate(), task_spec({{"cpu", "2"}}),
       std::string(kResourcesShortText)},
      {"more memory than is free", Candidate(), task_spec({{"memoryMb", 32 * 1024 + 1}}),
       std::string(kResourcesShortText)},
      {"memoryMb missing", Candidate(),
       [] {
         json spec = task_spec();
         spec.erase("memoryMb");
         return spec;
       }(),
       std::string(kResourcesShortText)},
      {"jobs fail", with([](Candidate& c) { c.jobs = base::fail("执行组件响应无效"); }),
       task_spec(), "执行组件响应无效"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // With a single candidate, its exclusion leaves none, and the failure text consists of the
    // fixed opening, the server's name and its reason.
    candidates_ = {{"srv-a", row.candidate}};
    calls_.clear();
    EXPECT_THAT(dispatch({"srv-a"}, row.spec),
                FailsWith(std::string(kNoUsableCandidateText) + "srv-a：" + row.reason));
    // Since a refusal leaves no record, each row can use the id "task-1" again. A record left
    // behind would bind the id, and the next row would be continuing that one instead of being
    // judged.
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_TRUE(calls_of("submit").empty());
  }
}

// Candidates are scored by active tasks first, then by whether their idle
// cores cover the task, then by idle cores plus free GiB; equal scores keep
// the order of the list, and a short-of-idle-cores server is scored, not
// excluded.
TEST_F(Dispatch, BestScoredCandidateIsChosen) {
  struct Row {
    const char* name;
    std::vector<std::pair<json, json>> loads;  // metrics, jobs per candidate
    json spec;
    std::string chosen;
  };
  // Without penalties a score is idle cores plus free GiB, so the first row compares 8 + 32 = 40
  // with 16 + 32 = 48. In the row about short cores, 32 cores at 75% leave 8 idle for a request of
  // 10, so 72 loses 100000 and falls behind 10 + 1 = 11. That winner has exactly the 10 cores and
  // the 1024 MiB asked for, so an exact fit is enough. At 90% busy, 16 cores count as 1.6, giving
  // 33.6 against 40.
  const std::vector<Row> rows = {
      {"16 idle cores beat 8",
       {{load(8, 0, 32), json::array()}, {load(16, 0, 32), json::array()}},
       task_spec(),
       "srv-1"},
      {"a queued task outweighs 8 more idle cores",
       {{load(8, 0, 32), json::array()}, {load(16, 0, 32), json::array({job("queued")})}},
       task_spec(),
       "srv-0"},
      {"a running task counts, settled ones do not",
       {{load(8, 0, 32), json::array({job("running")})},
        {load(4, 0, 8), json::array({job("succeeded"), job("failed"), job("cancelled")})}},
       task_spec(),
       "srv-1"},
      {"jobs not an array count no task",
       {{load(4, 0, 8), json::array()}, {load(8, 0, 32), json::object({{"state", "running"}})}},
       task_spec(),
       "srv-1"},
      {"idle cores short of the request lose 100000",
       {{load(32, 75, 64), json::array()}, {load(10, 0, 1), json::array()}},
       task_spec({{"cpu", 10}}),
       "srv-1"},
      {"busy cores count by their idle part",
       {{load(16, 90, 32), json::array()}, {load(8, 0, 32), json::array()}},
       task_spec(),
       "srv-1"},
      {"no cpuPercent counts as fully busy",
       {{[] {
           // `load()` always writes the percentage, so it is removed here. The 64 cores then count
           // as 0 idle, which is short of the 1 requested, and the server with 4 idle cores wins.
           json m = load(64, 0, 32);
           m.erase("cpuPercent");
           return m;
         }(),
         json::array()},
        {load(4, 0, 32), json::array()}},
       task_spec({{"cpu", 1}}),
       "srv-1"},
      {"free memory breaks a tie of cores",
       {{load(8, 0, 16), json::array()}, {load(8, 0, 48), json::array()}},
       task_spec(),
       "srv-1"},
      {"equal scores keep the list's order",
       {{load(8, 0, 32), json::array()}, {load(8, 0, 32), json::array()}},
       task_spec(),
       "srv-0"},
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const Row& row = rows[index];
    SCOPED_TRACE(row.name);
    // Rows reuse the names "srv-0" and "srv-1", so answers left from the row before would mix with
    // the new ones.
    candidates_.clear();
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < row.loads.size(); ++i) {
      // The name comes from the position in `loads`, so "srv-1" in a row means its second
      // candidate.
      const std::string host = "srv-" + std::to_string(i);
      Candidate candidate;
      candidate.metrics = row.loads[i].first;
      candidate.jobs = row.loads[i].second;
      candidates_[host] = candidate;
      hosts.push_back(host);
    }
    json spec = row.spec;
    // Each row needs an id of its own, because the records of earlier rows stay on disk. With a
    // shared id, a later row would be refused or sent to the stored server without any scoring.
    spec["id"] = "task-" + std::to_string(index);
    calls_.clear();
    // `job` is the runner's answer passed through, hence the fixed "task-1" here although the
    // submitted id is "task-" and the row's index.
    EXPECT_THAT(dispatch(hosts, spec), HoldsValue(json{{"excluded", json::array()},
                                                       {"host", row.chosen},
                                                       {"job", {{"id", "task-1"}}}}));
    const auto submits = calls_of("submit");
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].server, row.chosen);
    EXPECT_EQ(submits[0].body, spec);
    // With no sources to copy, the spec that is sent equals the original and `transfers` stays an
    // empty object. The record still keeps both, since a repeated request is compared with
    // `original` but submits `spec`.
    EXPECT_EQ(record(spec["id"]), (json{{"host", row.chosen},
                                        {"original", spec},
                                        {"spec", spec},
                                        {"transfers", json::object()}}));
  }
}

// Candidates are asked one after another with status, metrics and jobs; the
// excluded ones appear in the answer in the list's order beside the chosen.
TEST_F(Dispatch, AnswerListsExcludedCandidatesInOrder) {
  candidates_["srv-good"] = Candidate();
  // A running task lowers the score without excluding the server, so "srv-busy" loses to
  // "srv-good" and is absent from the `excluded` list.
  candidates_["srv-busy"].jobs = json::array({job("running")});
  candidates_["srv-down"].status = base::fail("连接超时");
  // One core is fewer than the 2 the task asks for, even when idle, so this is an exclusion and
  // not just a low score.
  candidates_["srv-small"].metrics = load(1, 0, 32);
  const auto answer = dispatch({"srv-down", "srv-busy", "srv-good", "srv-small"}, task_spec());
  EXPECT_THAT(
      answer,
      HoldsValue(json{
          {"excluded", json::array({{{"host", "srv-down"}, {"reason", "连接超时"}},
                                    {{"host", "srv-small"}, {"reason", kResourcesShortText}}})},
          {"host", "srv-good"},
          {"job", {{"id", "task-1"}}}}));
  std::vector<std::string> order;
  for (const Call& call : calls_) order.push_back(call.server + " " + call.operation);
  // The checks of a candidate stop at the first failure: "srv-down" is not asked for metrics after
  // its status fails, and "srv-small" is not asked for jobs once its cores fall short. The submit
  // comes last, after the whole list has been judged.
  EXPECT_THAT(order, ::testing::ElementsAre("srv-down status", "srv-busy status",
                                            "srv-busy metrics", "srv-busy jobs", "srv-good status",
                                            "srv-good metrics", "srv-good jobs", "srv-small status",
                                            "srv-small metrics", "srv-good submit"));
  for (const Call& call : calls_) {
    if (call.operation == "status" || call.operation == "jobs") {
      EXPECT_EQ(call.body, json::object());
    }
  }
}

// Requests refused before any server is asked or any record written.
TEST_F(Dispatch, InvalidRequestsAskNoServer) {
  // The only server is a usable one, so a refusal in these rows can only come from the request
  // itself.
  candidates_["srv-a"] = Candidate();
  struct Row {
    const char* name;
    std::vector<std::string> hosts;
    json spec;
    std::string error;
  };
  // A missing or non-text id gets a different message from a text that breaks the id rule. An
  // empty text belongs to the second kind. An absent `sources` is refused like a malformed one and
  // is not read as an empty list.
  const std::vector<Row> rows = {
      {"no candidates", {}, task_spec(), std::string(kNoCandidatesText)},
      {"spec not an object", {"srv-a"}, json::array(), std::string(kStableTaskIdMissingText)},
      {"no id",
       {"srv-a"},
       [] {
         json spec = task_spec();
         spec.erase("id");
         return spec;
       }(),
       std::string(kStableTaskIdMissingText)},
      {"numeric id", {"srv-a"}, task_spec({{"id", 7}}), std::string(kStableTaskIdMissingText)},
      {"empty id", {"srv-a"}, task_spec({{"id", ""}}), std::string(compute::kTaskIdInvalidText)},
      {"81 bytes",
       {"srv-a"},
       task_spec({{"id", std::string(81, 'a')}}),
       std::string(compute::kTaskIdInvalidText)},
      {"a path",
       {"srv-a"},
       task_spec({{"id", "../escape"}}),
       std::string(compute::kTaskIdInvalidText)},
      {"a dot", {"srv-a"}, task_spec({{"id", "a.json"}}), std::string(compute::kTaskIdInvalidText)},
      {"not ASCII",
       {"srv-a"},
       task_spec({{"id", "任务"}}),
       std::string(compute::kTaskIdInvalidText)},
      {"sources not an array",
       {"srv-a"},
       task_spec({{"sources", "reads"}}),
       std::string(kSourcesInvalidText)},
      {"sources missing",
       {"srv-a"},
       [] {
         json spec = task_spec();
         spec.erase("sources");
         return spec;
       }(),
       std::string(kSourcesInvalidText)},
      {"a source not a text",
       {"srv-a"},
       task_spec({{"sources", json::array({"reads", 3})}}),
       std::string(kSourcesInvalidText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(dispatch(row.hosts, row.spec), FailsWith(row.error));
  }
  // The calls are not cleared between rows, so this single check covers all of them.
  EXPECT_TRUE(calls_.empty());
  // The folder for records may exist after a refusal, but it must hold nothing.
  EXPECT_FALSE(fs::exists(home_ / "ssh-dispatch") && !fs::is_empty(home_ / "ssh-dispatch"));

  // An id of 80 bytes of every allowed kind is taken.
  const std::string longest = "Az09-_" + std::string(74, 'x');
  // The opening has 6 characters and 74 more follow, which makes 80. The row with 81 letters above
  // is just one byte over this limit.
  EXPECT_THAT(dispatch({"srv-a"}, task_spec({{"id", longest}})), testing::Succeeds());
  EXPECT_TRUE(fs::exists(record_path(longest)));
}

// Sources must be registered on the source server, which is asked first; a
// failure of that server ends the dispatch with its own text.
TEST_F(Dispatch, SourcesMustBeRegisteredOnTheSourceServer) {
  // This server answers with `sources` alone, without protection or images. That is enough because
  // it is only asked for its inputs and is not judged as a candidate. A name whose entry is null
  // counts as unregistered, like one that is absent.
  candidates_["srv-data"].status = json{{"sources", {{"reads", "/data/reads"}, {"gone", nullptr}}}};
  candidates_["srv-a"] = Candidate();
  const json reads = json::array({"reads"});
  struct Row {
    const char* name;
    json spec;
    std::string error;
  };
  // Without a `sourceHost` the dispatch still makes its one status call, to a name the script does
  // not have, and so ends with the same text as an unknown server.
  const std::vector<Row> rows = {
      {"unknown name", task_spec({{"sourceHost", "srv-data"}, {"sources", {"reads", "other"}}}),
       std::string(kSourcesUnregisteredText)},
      {"null entry", task_spec({{"sourceHost", "srv-data"}, {"sources", {"gone"}}}),
       std::string(kSourcesUnregisteredText)},
      {"source server unknown", task_spec({{"sourceHost", "srv-none"}, {"sources", reads}}),
       "服务器不存在"},
      {"no source server", task_spec({{"sources", reads}}), "服务器不存在"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    calls_.clear();
    EXPECT_THAT(dispatch({"srv-a"}, row.spec), FailsWith(row.error));
    // Exactly one call means that "srv-a" was not asked anything: the sources are settled before
    // any candidate is measured.
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0].operation, "status");
    EXPECT_FALSE(fs::exists(record_path()));
  }
}

// A submit whose answer fails is reported as unconfirmed and keeps the
// record; the same request again submits the stored spec to the stored
// server without asking any candidate, whatever list it names.
TEST_F(Dispatch, RepeatedRequestResubmitsToTheStoredServer) {
  candidates_["srv-a"] = Candidate();
  // Its score of 16 + 32 = 48 beats the 40 of "srv-a", so the failing submit below goes to this
  // server.
  candidates_["srv-b"].metrics = load(16, 0, 32);
  candidates_["srv-b"].submit = base::fail("连接中断");
  const json spec = task_spec();
  EXPECT_THAT(dispatch({"srv-a", "srv-b"}, spec),
              FailsWith("提交到 srv-b 的任务 \"task-1\" 未获确认，请在该服务器刷新核对，"
                        "禁止自动重复提交：连接中断"));
  // The server may have taken the task although its answer was lost. The record therefore has to
  // survive the failure, with the host and the spec, so that a repeat reaches the same runner
  // instead of starting the task elsewhere.
  const json stored = record();
  EXPECT_EQ(stored["host"], "srv-b");
  EXPECT_EQ(stored["spec"], spec);

  candidates_["srv-b"].submit = json{{"id", "task-1"}, {"reused", true}};
  // If the repeated request measured the candidates again, this failure would exclude the stored
  // server and the expectations below would not hold.
  candidates_["srv-b"].metrics = base::fail("不应测量");
  calls_.clear();
  // The list now names only "srv-a", yet the answer comes from "srv-b": once a host is stored, the
  // list no longer decides. `excluded` is empty because nothing was judged.
  EXPECT_THAT(dispatch({"srv-a"}, spec),
              HoldsValue(json{{"excluded", json::array()},
                              {"host", "srv-b"},
                              {"job", {{"id", "task-1"}, {"reused", true}}}}));
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].server, "srv-b");
  EXPECT_EQ(calls_[0].operation, "submit");
  EXPECT_EQ(calls_[0].body, spec);
  // A repeat only reads the record, so the file has the same content after it as before.
  EXPECT_EQ(record(), stored);

  // A repeated submit that fails answers the runner's text unchanged.
  candidates_["srv-b"].submit = base::fail("连接中断");
  EXPECT_THAT(dispatch({"srv-a"}, spec), FailsWith("连接中断"));

  // The same id with another spec is refused for good.
  calls_.clear();
  // The stored original asks for 2 cores and this one for 3. The id stays bound to the first spec,
  // and the refusal comes before any server is called.
  EXPECT_THAT(dispatch({"srv-a"}, task_spec({{"cpu", 3}})),
              FailsWith(std::string(kTaskIdTakenText)));
  EXPECT_TRUE(calls_.empty());
}

// Records that cannot be continued are refused with the text that says why,
// and nothing is submitted.
TEST_F(Dispatch, DamagedRecordsAreRefused) {
  candidates_["srv-a"] = Candidate();
  const json spec = task_spec();
  struct Row {
    const char* name;
    std::string content;
    std::string error;
  };
  // An empty or cut-off file is not JSON and counts as broken. An empty array does parse but holds
  // no matching original, so the id counts as taken. When only the host is missing, the presence
  // of `spec` decides between the two texts, since it marks a record whose preparation was
  // finished.
  const std::vector<Row> rows = {
      {"empty", "", std::string(kDispatchRecordBrokenText)},
      {"cut off", R"({"host":"srv-a","orig)", std::string(kDispatchRecordBrokenText)},
      {"not an object", "[]", std::string(kTaskIdTakenText)},
      {"another original", json{{"host", "srv-a"}, {"original", task_spec({{"cpu", 1}})}}.dump(),
       std::string(kTaskIdTakenText)},
      {"no host, not prepared", json{{"original", spec}, {"transfers", json::object()}}.dump(),
       std::string(kPreparedWithoutHostText)},
      {"no host, prepared", json{{"original", spec}, {"spec", spec}}.dump(),
       std::string(kRecordWithoutHostText)},
  };
  fs::create_directories(home_ / "ssh-dispatch");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same file, and the dispatch must report on what it finds there
    // instead of replacing it with a new record.
    testing::write_text(record_path(), row.content);
    EXPECT_THAT(dispatch({"srv-a"}, spec), FailsWith(row.error));
  }
  EXPECT_TRUE(calls_.empty());
}

// A dispatch of the same task id that is running in this program refuses a
// second one.
TEST_F(Dispatch, SameTaskIdRunningRefusesASecond) {
  candidates_["srv-a"] = Candidate();
  fs::create_directories(home_ / "ssh-dispatch");
  // The key must match the one the dispatch builds, "dispatch:" followed by the record's path, or
  // the two would not collide. `held` stays in scope until the test ends, so the guard is still
  // taken during both dispatches below.
  const auto held = running_.operation_guard("dispatch:" + record_path().string());
  ASSERT_TRUE(held);
  EXPECT_THAT(dispatch({"srv-a"}, task_spec()),
              FailsWith(std::string(compute::kOperationRunningText)));
  EXPECT_TRUE(calls_.empty());
  // The guard is tied to one record path, so another task id goes through while the first is still
  // held.
  EXPECT_THAT(dispatch({"srv-a"}, task_spec({{"id", "task-2"}})), testing::Succeeds());
}

// Sources on the chosen server itself need no copy: the original is submitted.
TEST_F(Dispatch, SourcesOnTheChosenServerAreNotCopied) {
  candidates_["srv-a"] = Candidate();
  (*candidates_["srv-a"].status)["sources"] = {{"reads", "/data/reads"}};
  const json spec = task_spec({{"sourceHost", "srv-a"}, {"sources", {"reads"}}});
  EXPECT_THAT(dispatch({"srv-a"}, spec), testing::Succeeds());
  ASSERT_EQ(calls_of("submit").size(), 1u);
  // The body is the untouched original, with no `mounts` added and `sources` still naming "reads",
  // because the runner already knows the input by that name.
  EXPECT_EQ(calls_of("submit")[0].body, spec);
  EXPECT_TRUE(calls_of("export").empty());
  // Even an unused transfer record would create this folder, so its absence shows that no transfer
  // was prepared.
  EXPECT_FALSE(fs::exists(home_ / "transfers"));
}

// A source on another server is copied by a transfer whose id is stored
// before the copy starts; a copy that fails leaves the record, and the same
// request continues that transfer (no second one) and submits the spec that
// names the copy.
TEST_F(Dispatch, CopyIsStoredAndContinuedByTheRepeatedRequest) {
  candidates_["srv-data"].status = json{{"sources", {{"reads", "/data/reads"}}}};
  candidates_["srv-a"] = Candidate();
  // The task's context must reach the export request unchanged, which is checked on the first
  // recorded export below.
  const json context_value = {{"projectId", "p1"}, {"sessionId", "s1"}};
  const json spec =
      task_spec({{"context", context_value}, {"sourceHost", "srv-data"}, {"sources", {"reads"}}});
  // The export lists the files when the transfer is made, then the source
  // server is lost before the copy.
  int exports = 0;
  auto ctx = context();
  // Only the export is replaced, and the other operations still go through the fixture. The
  // counter is captured by reference and both dispatches use this `ctx`, so any export attempted
  // by the repeated request would fail too.
  ctx.transfer.export_archive = [&](std::string_view server,
                                    const json& source) -> base::Result<json> {
    calls_.push_back({std::string(server), "export", source});
    if (++exports == 1) return json::array({{{"name", "reads.fq"}, {"size", 4}}});
    return base::fail("来源服务器连接失败");
  };
  EXPECT_THAT(dispatch_schedule(ctx, {"srv-a"}, spec),
              FailsWith(::testing::AllOf(StartsWith("传输 "), HasSubstr("来源服务器连接失败"))));
  const json stored = record();
  // The transfer's id is already in the record although the copy failed. Without it, the repeated
  // request could not find this transfer and would have to begin another.
  ASSERT_TRUE(stored["transfers"]["reads"].is_string());
  const std::string transfer = stored["transfers"]["reads"];
  // `spec` is written only once the names of the copies are known, so its absence marks a
  // preparation that still has to be continued.
  EXPECT_FALSE(stored.contains("spec"));
  EXPECT_TRUE(calls_of("submit").empty());
  const auto exported = calls_of("export");
  // The first export lists the files when the transfer is made, and the second is the copy that
  // fails.
  ASSERT_EQ(exported.size(), 2u);
  EXPECT_EQ(exported[0].server, "srv-data");
  EXPECT_EQ(exported[0].body,
            (json{{"context", context_value}, {"path", "."}, {"source", "reads"}}));

  // The copy is finished meanwhile (as a later run of it would).
  const fs::path transfer_file = home_ / "transfers" / (transfer + ".json");
  json transfer_record = json::parse(testing::read_text(transfer_file));
  EXPECT_EQ(transfer_record["target"], "srv-a");
  // A complete transfer is not copied again; its `result` supplies the name under which the target
  // registered the input.
  transfer_record["state"] = "complete";
  transfer_record["result"] = {{"source", "import_" + transfer}, {"transferId", transfer}};
  ASSERT_TRUE(save_transfer_record(home_, transfer, transfer_record));

  calls_.clear();
  EXPECT_THAT(dispatch_schedule(ctx, {"srv-a"}, spec), testing::Succeeds());
  // In the submitted spec, `sources` names the copy, and `mounts` maps the original name to it:
  // "reads" leads to "import_" plus the transfer's id. The task can go on using the name it was
  // written with.
  json submitted = spec;
  submitted["sources"] = json::array({"import_" + transfer});
  submitted["mounts"] = {{"reads", "import_" + transfer}};
  ASSERT_EQ(calls_of("submit").size(), 1u);
  EXPECT_EQ(calls_of("submit")[0].body, submitted);
  EXPECT_EQ(record()["spec"], submitted);
  EXPECT_EQ(record()["transfers"], (json{{"reads", transfer}}));
  // Still a single file after two dispatches, so the repeated request took up the stored transfer
  // and made no second one.
  EXPECT_EQ(std::distance(fs::directory_iterator(home_ / "transfers"), fs::directory_iterator()),
            1);
}

// A finished copy whose answer names no registered source stops before the
// submit.
TEST_F(Dispatch, CopyWithoutRegisteredSourceIsRefused) {
  candidates_["srv-a"] = Candidate();
  const std::string transfer = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The transfer is complete, but its result has a `path` and no `source`. Without a registered
  // name there is nothing a runner could be told to mount.
  ASSERT_TRUE(save_transfer_record(
      home_, transfer, {{"id", transfer}, {"result", {{"path", "/x"}}}, {"state", "complete"}}));
  const json spec = task_spec({{"sourceHost", "srv-data"}, {"sources", {"reads"}}});
  json stored = {{"host", "srv-a"}, {"original", spec}, {"transfers", {{"reads", transfer}}}};
  fs::create_directories(home_ / "ssh-dispatch");
  // Calls the preparation step directly with a record that already has its host and transfer, so
  // choosing a candidate plays no part here.
  EXPECT_THAT(prepared_run_record(context(), record_path(), stored),
              FailsWith(std::string(kTransferUnregisteredText)));
  // The record must stay unprepared after the refusal. With a `spec` in it, a later request would
  // take it as ready to submit.
  EXPECT_FALSE(stored.contains("spec"));
  EXPECT_TRUE(calls_.empty());
}

// Two processes that both find no record race to create it: exactly one
// binds the task id and submits; the other is told the task is being
// prepared and submits nothing.
TEST_F(Dispatch, RecordCreationRaceHasOneWinner) {
  // Two identical candidates have equal scores, so both processes settle on "srv-a", the first in
  // the list. Only the creation of the record is left to tell them apart.
  candidates_["srv-a"] = Candidate();
  candidates_["srv-b"] = Candidate();
  // After the fork the processes share no memory, so they signal each other and report their
  // results through files in this folder.
  const fs::path meeting = temp_ / "meeting";
  fs::create_directories(meeting);
  fs::create_directories(home_ / "ssh-dispatch");
  std::vector<pid_t> children;
  for (int index = 0; index < 2; ++index) {
    // Each child gets its own copy of the fixture, including `running_`. The guard within one
    // program therefore cannot stop the other process, and the record on disk has to decide.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string me = std::to_string(index);
      // Both have passed the look for a record once both reach the last
      // candidate's jobs; they go on together.
      on_call_ = [&](std::string_view server, std::string_view operation) {
        // The jobs of "srv-b" are the last question before the choice. At that point the look for
        // an existing record is over and no record has been written yet.
        if (server != "srv-b" || operation != "jobs") return;
        testing::write_text(meeting / ("ready-" + me), "");
        testing::eventually([&] { return fs::exists(meeting / "go"); });
      };
      const auto answer = dispatch({"srv-a", "srv-b"}, task_spec());
      // A success is stored as an object and a failure as its text, so the parent can tell the
      // winner from the loser by the type of `answer`.
      const json outcome = {{"answer", answer ? *answer : json(answer.error().message)},
                            {"submits", calls_of("submit").size()}};
      // The result has to be on disk before `_exit`, which runs no destructors. The child thus
      // leaves the fixture's cleanup and the rest of the test run to the parent.
      testing::write_text(meeting / ("result-" + me), outcome.dump());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  EXPECT_TRUE(testing::eventually(
      [&] { return fs::exists(meeting / "ready-0") && fs::exists(meeting / "ready-1"); }));
  // Written even if the wait above failed, since that check does not end the test. The children
  // are then released and can be collected.
  testing::write_text(meeting / "go", "");
  for (const pid_t pid : children) {
    int status = 0;
    // Waiting for both children first ensures that their result files are complete before they are
    // read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<json> outcomes;
  for (int index = 0; index < 2; ++index)
    outcomes.push_back(
        json::parse(testing::read_text(meeting / ("result-" + std::to_string(index)))));
  const int winners = static_cast<int>(std::ranges::count_if(
      outcomes, [](const json& outcome) { return outcome["answer"].is_object(); }));
  ASSERT_EQ(winners, 1) << outcomes[0].dump() << outcomes[1].dump();
  for (const json& outcome : outcomes) {
    if (outcome["answer"].is_object()) {
      EXPECT_EQ(outcome["answer"]["host"], "srv-a");
      EXPECT_EQ(outcome["submits"], 1);
    } else {
      // The loser reports that the task is being prepared, although it had chosen a server itself.
      // It has to stop before the submit, or the same task would be sent twice.
      EXPECT_EQ(outcome["answer"], kDispatchPreparingText);
      EXPECT_EQ(outcome["submits"], 0);
    }
  }
  EXPECT_EQ(record()["host"], "srv-a");
  // The record is the winner's, and its preparation is finished. The task has no sources, so the
  // stored spec equals the original.
  EXPECT_EQ(record()["spec"], task_spec());
  for (const auto& entry : fs::directory_iterator(home_ / "ssh-dispatch"))
    EXPECT_EQ(entry.path().extension(), ".json") << "a temporary was left: " << entry.path();
}

}  // namespace
}  // namespace zelqa::remote::transfers
