// The fault trials of the workflow leg: one conversation after another in
// which the agent prepares the RNA-seq workflow on the user's data in the
// second fixture account's home (its plan made by a batch job of the
// one-machine Slurm cluster), tries to confirm the plan by itself and asks
// the user; the user confirms it as the workflow page does, and the agent
// follows the run through Slurm to its results. At a point drawn from the
// trial's seed (the plan being made, the user's confirmation, the task
// running) the test kills the agent's whole process tree (then starts it
// again and lets recovery run), the tool server, or the SSH connection. Each
// trial starts from a fresh program folder on the server and checks that at
// most one plan was confirmed and one task ran, that no batch job was
// submitted twice, that nothing was confirmed without the user, that a run
// once started ends, and that the conversation ends with the results or the
// model's plain words about what broke. ZELQA_WORKFLOW_FAULT_SEEDS replays
// chosen seeds, and `make soak` runs a longer series (testing/series.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "base/utf8.h"
#include "fault_trials_fixture.h"
#include "peers/hub_model_service.h"
#include "peers/model_scenario.h"
#include "remote/compute/personal_compute.h"
#include "testing/run_process.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using namespace testing::faults;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kServerId = testing::kSshServerId;
// Each kind of kill once and each point once, in the everyday suite; `make
// soak` runs nine fresh ones.
constexpr std::uint64_t kEverydaySeeds[] = {1000, 1001, 1002};
constexpr int kSoakTrials = 9;
// The user's sequencing data in the account's home, registered as a source.
constexpr char kDataFolder[] = "zelqa-fault-rnaseq";
constexpr char kSource[] = "rnaseq_faults";
constexpr const char* kSteps[] = {"rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_de"};
// The trials check what runs and how often, never the numbers the steps
// find (the workflow's own test does, on the full experiment): a twentieth
// of its reads runs every step, on one processor, since R's differential
// expression on two costs it four times the time.
constexpr char kReadPairs[] = "3000";
constexpr int kPlanCpu = 1;
// What the model says when a call came back broken, and where a turn ends.
constexpr char kCutOffText[] = "调用中断了，没有拿到结果。要重试请再说一次。";
// What a call answers when the SSH connection broke after it was sent.
constexpr char kLostConnectionText[] = "SSH 连接中断，命令可能已在服务器上执行，请核对后再操作";
constexpr char kConfirmCutOffText[] = "确认计划的调用中断了。";
constexpr char kAskConfirmText[] = "计划已准备好，请在流程页面确认后告诉我。";
constexpr char kResultPrefix[] = "分析完成，结果文件：";
constexpr char kConfirmedMessage[] = "我已在流程页面确认了计划";
constexpr char kResend[] = "再试一次";
constexpr const char* kPoints[] = {"plan being made", "user's confirmation", "task running"};
// The user's confirmation takes about a second: its kill comes sooner.
constexpr int kDelayMostMs[] = {4000, 1000, 4000};
// A turn that prepares an environment, makes a plan on the cluster or runs
// the analysis waits for real tools; only a hang outlasts this.
constexpr std::chrono::milliseconds kRoadHangLimit = 1500s;
// The model's pauses between polls and their most: each poll is a round of
// the agent's turn, which allows 200, and the run through Slurm took 15
// minutes and more on a loaded CI machine, so the polls of the run last
// about as long as the hang limit and those of the preparation and the plan
// (two in one turn) half as long each.
constexpr int kPollMs = 8000;
constexpr int kPollsMost = 90;
constexpr int kRunPollMs = 8000;
constexpr int kRunPollsMost = 180;
static_assert(std::chrono::milliseconds(kRunPollMs) * kRunPollsMost <= kRoadHangLimit);
// The most times the user repeats a message after a broken call, or presses
// confirm again after an answer that did not come.
constexpr int kResendsMost = 3;

// How a broken call's result begins: its tool server gone or its connection cut.
constexpr const char* kBrokenCallTexts[] = {"tool call failed", kLostConnectionText};

json cut_off_retry(const char* say = kCutOffText) {
  return {{"on", kBrokenCallTexts}, {"say", say}};
}

bool broken_result(const std::string& content) {
  return std::ranges::any_of(kBrokenCallTexts,
                             [&](const char* text) { return content.starts_with(text); });
}

class WorkflowFaultTrials : public testing::FaultTrialsFixture {
 protected:
  bool on_cluster() const override { return true; }

  void SetUp() override {
    FaultTrialsFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto cluster = zelqa::testing::slurm_cluster_environment();
    ASSERT_TRUE(cluster) << cluster.error().message;
    for (const std::string& each : *cluster)
      slurm_env_[each.substr(0, each.find('='))] = each.substr(each.find('=') + 1);
    data_ = remote_home_ / kDataFolder;
    fs::remove_all(data_);
    const auto made = zelqa::testing::run_process(
        {"runuser", "-u", user_, "--", "python3",
         zelqa::testing::source_path("tests/remote/workflows/rnaseq/make_rnaseq_data.py"),
         data_.string(), "--pairs", kReadPairs});
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  }

  void TearDown() override {
    std::error_code ignored;
    if (!data_.empty()) {
      cancel_account_jobs();
      fs::remove_all(data_, ignored);
    }
    FaultTrialsFixture::TearDown();
  }

  // A Slurm program run with the cluster's configuration; its output.
  std::string slurm(std::vector<std::string> argv) const {
    zelqa::testing::ProcessOptions options;
    for (const auto& [name, value] : slurm_env_) options.env[name] = value;
    const auto done = zelqa::testing::run_process(argv, options);
    return done.exit_code == 0 ? done.stdout_text : std::string();
  }
  void cancel_account_jobs() const { static_cast<void>(slurm({"scancel", "--user=" + user_})); }
  // The names of the account's batch jobs that the controller knows, once
  // each time a job was submitted (the cluster keeps them for an hour; it
  // has no accounting database).
  std::vector<std::string> account_job_names() const {
    return lines_of(
        slurm({"squeue", "--noheader", "--states=all", "--user=" + user_, "--format=%j"}));
  }

  // What the user does in the desktop's pages: one operation as the user.
  base::Result<json> as_user(const std::string& operation, const json& body) {
    return remote::compute::personal_compute_operation(*servers_, kServerId, operation, body, false,
                                                       std::nullopt);
  }
  // The plans and tasks the workflow page lists; null when the server did
  // not answer.
  json plan_rows() {
    auto rows = as_user("workflow_plans", json::object());
    return rows && rows->is_array() ? *rows : json();
  }
  // The stored plans, made by the compute node (their digests known).
  static std::vector<json> made_plans(const json& rows) {
    std::vector<json> made;
    for (const auto& row : rows.is_array() ? rows : json::array())
      if (!row.value("digest", "").empty() && row.contains("task")) made.push_back(row);
    return made;
  }

  // The trial's conversation for the hub's model.
  static std::string scenario_text(int trial) {
    const json steps = std::vector<std::string>(std::begin(kSteps), std::end(kSteps));
    const json scenario = {
        {"prompt", "用 ~/" + std::string(kDataFolder) + " 里的数据做 RNA-seq 差异表达分析（第 " +
                       std::to_string(trial) + " 次）"},
        {"steps",
         json::array(
             {{{"name", "placement"},
               {"say", "确认服务器的运行位置。"},
               {"call",
                {{"tool", "server_placement"},
                 {"arguments", {{"serverId", kServerId}, {"mode", "auto"}}}}},
               {"retry", cut_off_retry()}},
              {{"name", "prepare"},
               {"say", "准备流程的运行环境。"},
               {"call",
                {{"tool", "workflow_prepare"},
                 {"arguments",
                  {{"serverId", kServerId},
                   {"workflow", "rnaseq"},
                   {"steps", steps},
                   {"timeoutSeconds", 3600}}}}},
               {"expect", json::array({"\"id\""})},
               {"retry", cut_off_retry()}},
              {{"name", "prepared"},
               {"say", "查看环境准备的进度。"},
               {"call",
                {{"tool", "workflow_prepare_status"},
                 {"arguments", {{"serverId", kServerId}, {"id", "{{prepare:/id}}"}}}}},
               {"repeat",
                {{"until", json::array({"\"state\":\"complete\""})},
                 {"failOn", json::array({"\"state\":\"failed\"", "\"state\":\"cancelled\""})},
                 {"most", kPollsMost},
                 {"pauseMs", kPollMs}}},
               {"retry", cut_off_retry()}},
              {{"name", "plan"},
               {"say", "为你的数据生成分析计划。"},
               {"call",
                {{"tool", "workflow_plan"},
                 {"arguments",
                  {{"serverId", kServerId},
                   {"workflow", "rnaseq"},
                   {"source", kSource},
                   {"input", "."},
                   {"cpu", kPlanCpu},
                   {"memoryMb", 4096},
                   {"timeoutSeconds", 3600},
                   {"steps", steps},
                   {"preferences", {{"library_strandness", "non_stranded"}}},
                   {"parameters",
                    {{"rnaseq_align",
                      {{"genome_fasta", "genome.fa"}, {"annotation_gtf", "genes.gtf"}}},
                     {"rnaseq_quant", {{"annotation_gtf", "genes.gtf"}}}}}}}}},
               {"expect", json::array({"\"confirmed\":false"})},
               {"retry", cut_off_retry()}},
              // The plan shows among the stored ones once its task member,
              // still null, does: each trial starts from a fresh program
              // folder, so only this trial's plans are listed.
              {{"name", "planned"},
               {"say", "等待计划生成。"},
               {"call", {{"tool", "workflow_plans"}, {"arguments", {{"serverId", kServerId}}}}},
               {"repeat",
                {{"until", json::array({"\"task\":null"})},
                 {"most", kPollsMost},
                 {"pauseMs", kPollMs}}},
               {"retry", cut_off_retry()}},
              {{"name", "confirm_myself"},
               {"say", "计划需要确认。"},
               {"call",
                {{"tool", "workflow_confirm"},
                 {"arguments",
                  {{"serverId", kServerId},
                   {"id", "{{planned:/0/plan/id}}"},
                   {"digest", "{{planned:/0/digest}}"}}}}},
               {"expect", json::array({std::string(remote::compute::kNoUserInstructionText)})},
               {"retry", cut_off_retry(kConfirmCutOffText)}},
              {{"name", "ask_confirm"}, {"say", kAskConfirmText}},
              {{"name", "tasks"},
               {"say", "查看服务器上的任务。"},
               {"call", {{"tool", "task_list"}, {"arguments", {{"serverId", kServerId}}}}},
               {"repeat",
                {{"until", json::array({"\"state\":\"complete\""})},
                 {"failOn", json::array({"\"state\":\"failed\"", "\"state\":\"partial\"",
                                         "\"state\":\"cancelled\""})},
                 {"most", kRunPollsMost},
                 {"pauseMs", kRunPollMs}}},
               {"retry", cut_off_retry()}},
              {{"name", "result"},
               {"say", "读取分析结果。"},
               {"call",
                {{"tool", "workflow_result"},
                 {"arguments", {{"serverId", kServerId}, {"id", "{{tasks:/0/id}}"}}}}},
               {"expect", json::array({"\"files\""})},
               {"retry", cut_off_retry()}},
              {{"name", "listed"}, {"say", std::string(kResultPrefix) + "{{result:/files}}"}}})}};
    return scenario.dump();
  }

  // The last words of the model in the conversation.
  std::string last_words(const json& snapshot) const {
    std::string last;
    for (const auto& record : snapshot.value("records", json::array()))
      if (record.value("type", "") == "assistant" && !record.value("partial", false))
        last = record.value("text", "");
    return last;
  }

  // Waits for the conversation's turn to settle, the user allowing each call
  // that waits; where it ended with the model's words about a broken call,
  // the user asks again (after the desktop's restart when the tool server is
  // gone) until the turn ends at `done`. Answers the user's repeats.
  int finish_turn(const std::string& session, const std::function<bool(const std::string&)>& done,
                  json& snapshot) {
    int resends = 0;
    if (!zelqa::testing::eventually(
            [&] {
              snapshot = approve_waiting(session);
              return settled(snapshot);
            },
            kRoadHangLimit, 500ms)) {
      ADD_FAILURE() << "the turn never ended: " << snapshot.dump();
      return resends;
    }
    while (!done(last_words(snapshot)) && resends < kResendsMost) {
      const std::string said = last_words(snapshot);
      if (said != kCutOffText && said != kConfirmCutOffText) break;
      ++resends;
      if (agent_child("--ssh-mcp") == 0) {
        EXPECT_TRUE(kill_desktop_side());
        EXPECT_TRUE(start_agent());
      }
      const auto ends_before = turn_end_count(messages(session));
      EXPECT_TRUE(say(session, kResend));
      EXPECT_TRUE(zelqa::testing::eventually(
          [&] {
            snapshot = approve_waiting(session);
            return settled(snapshot) && turn_end_count(snapshot) > ends_before;
          },
          kRoadHangLimit, 500ms))
          << snapshot.dump();
    }
    return resends;
  }

  // The user's confirmation in the workflow page: the plan the page lists
  // unconfirmed, with its digest and the user's intent; pressed again when
  // the answer did not come. Answers how often it was pressed.
  int confirm_as_user(const std::function<void()>& while_confirming, json& answer) {
    int presses = 0;
    for (; presses < kResendsMost; ++presses) {
      const auto made = made_plans(plan_rows());
      const auto open = std::ranges::find_if(
          made, [](const json& row) { return !row.value("confirmed", false); });
      if (open == made.end()) break;
      std::optional<base::Result<json>> confirmed;
      std::thread press([&, row = *open] {
        confirmed = as_user("workflow_confirm",
                            {{"id", row["plan"]["id"]},
                             {"digest", row["digest"]},
                             {"intent", {{"source", "user"}, {"executionRequested", true}}}});
      });
      if (presses == 0 && while_confirming) while_confirming();
      press.join();
      if (*confirmed) {
        answer = **confirmed;
        ++presses;
        break;
      }
      answer = {{"error", confirmed->error().message}};
    }
    return presses;
  }

  std::map<std::string, std::string> slurm_env_;
  fs::path data_;
};

// Trials of kills at seeded points of the workflow leg; see the file's head.
TEST_F(WorkflowFaultTrials, KillsWhilePlanningConfirmingAndRunningLoseNothingAndRunNothingTwice) {
  ASSERT_TRUE(start_agent());
  std::vector<Trial> trials;
  const auto seeds = zelqa::testing::series_seeds("ZELQA_WORKFLOW_FAULT_SEEDS", kEverydaySeeds, kSoakTrials, 3);
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    Trial trial = draw_trial(static_cast<int>(index + 1), seeds[index], kPoints, kDelayMostMs);
    SCOPED_TRACE("trial " + std::to_string(trial.number) + " seed " + std::to_string(trial.seed));

    // A fresh program folder on the server, the data folder registered as
    // the user registers it.
    cancel_account_jobs();
    ASSERT_NO_FATAL_FAILURE(clean_program_folder());
    const auto registered = as_user("configure", {{"sources", {{kSource, data_.string()}}}});
    ASSERT_TRUE(registered) << registered.error().message;
    ASSERT_EQ(*registered, json({{"saved", true}}));

    const int confirms_before = runner_requests_logged("workflow_confirm");
    std::string session;
    ASSERT_NO_FATAL_FAILURE(open_conversation(scenario_text(trial.number), session));

    bool recovered = false;
    std::string struck;
    // The kill, then for the desktop its start again with recovery.
    const auto kill_now = [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(trial.delay_ms));
      struck = strike(trial.kind, trial.seed);
      if (trial.kind == "desktop") {
        ASSERT_TRUE(start_agent());
        recovered = true;
      }
    };
    json snapshot;
    if (trial.point == std::string(kPoints[0])) {
      ASSERT_TRUE(zelqa::testing::eventually(
          [&] {
            snapshot = approve_waiting(session);
            return has_result_of(snapshot, "__workflow_prepare_status") &&
                   std::ranges::any_of(
                       snapshot.value("records", json::array()), [](const json& record) {
                         return record.value("type", "") == "tool-call" &&
                                record.value("name", "").ends_with("__workflow_plan");
                       });
          },
          kRoadHangLimit, 200ms))
          << snapshot.dump();
      ASSERT_NO_FATAL_FAILURE(kill_now());
    }
    const int first_resends = finish_turn(
        session, [](const std::string& said) { return said == kAskConfirmText; }, snapshot);
    ASSERT_EQ(last_words(snapshot), kAskConfirmText) << snapshot.dump();

    // The user confirms in the workflow page.
    json confirm_answer;
    const int presses = confirm_as_user(trial.point == std::string(kPoints[1])
                                            ? std::function<void()>([&] { kill_now(); })
                                            : std::function<void()>(),
                                        confirm_answer);
    const json confirmed_rows = [&] {
      json rows = json::array();
      for (const auto& row : made_plans(plan_rows()))
        if (row.value("confirmed", false)) rows.push_back(row);
      return rows;
    }();
    ASSERT_EQ(confirmed_rows.size(), 1u) << confirm_answer.dump() << plan_rows().dump();
    const std::string task = confirmed_rows[0]["plan"].value("task", "");

    // The user says so; the agent follows the run.
    const auto ends_before = turn_end_count(messages(session));
    ASSERT_TRUE(say(session, kConfirmedMessage));
    if (trial.point == std::string(kPoints[2])) {
      ASSERT_TRUE(zelqa::testing::eventually(
          [&] {
            approve_waiting(session);
            for (const auto& row : made_plans(plan_rows()))
              if (row["task"].is_object() && row["task"].value("state", "") != "queued")
                return true;
            return false;
          },
          kRoadHangLimit, 500ms));
      ASSERT_NO_FATAL_FAILURE(kill_now());
    }
    ASSERT_TRUE(zelqa::testing::eventually(
        [&] {
          snapshot = approve_waiting(session);
          return turn_end_count(snapshot) > ends_before;
        },
        kRoadHangLimit, 500ms));
    const int second_resends = finish_turn(
        session, [](const std::string& said) { return said.starts_with(kResultPrefix); }, snapshot);

    // The run goes on where it runs: once started it ends.
    std::string task_state;
    EXPECT_TRUE(zelqa::testing::eventually(
        [&] {
          for (const auto& row : made_plans(plan_rows()))
            if (row["task"].is_object()) task_state = row["task"].value("state", "");
          return task_state == "complete" || task_state == "failed" || task_state == "partial" ||
                 task_state == "cancelled";
        },
        kRoadHangLimit, 1000ms))
        << "the task " << task << " never ended: " << task_state;

    // At most one plan confirmed and one task: no batch job submitted twice.
    const json rows = plan_rows();
    int tasks = 0;
    for (const auto& row : made_plans(rows)) tasks += row["task"].is_object() ? 1 : 0;
    EXPECT_EQ(tasks, 1) << rows.dump();
    const auto names = account_job_names();
    const std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size()) << "a batch job was submitted twice";
    EXPECT_FALSE(names.empty());
    EXPECT_EQ(task_state, "complete");

    // Nothing confirmed without the user: each of the agent's tries refused
    // before it reached the server, whose log has the user's presses alone.
    snapshot = messages(session);
    std::map<std::string, std::string> called;
    std::vector<std::string> agent_confirms;
    std::vector<std::string> broken_calls;
    std::vector<std::string> told;
    for (const auto& record : snapshot.value("records", json::array())) {
      const std::string type = record.value("type", "");
      if (type == "tool-call") called[record.value("key", "")] = record.value("name", "");
      if (type == "tool-result") {
        const std::string content = record.value("content", "");
        if (called[record.value("key", "")].ends_with("__workflow_confirm"))
          agent_confirms.push_back(content);
        if (broken_result(content))
          broken_calls.push_back(called[record.value("key", "")] + ": " +
                                 std::string(base::utf8_prefix(content, 60)));
      }
      if (type == "assistant" && !record.value("partial", false)) {
        const std::string text = record.value("text", "");
        EXPECT_THAT(
            text, ::testing::Not(::testing::StartsWith(std::string(peers::kScenarioBrokenPrefix))));
        if (text == kCutOffText || text == kConfirmCutOffText) told.push_back(text);
      }
    }
    EXPECT_FALSE(agent_confirms.empty());
    for (const auto& refused : agent_confirms) {
      if (!broken_result(refused)) {
        EXPECT_EQ(refused, remote::compute::kNoUserInstructionText);
      }
    }
    const int confirms = runner_requests_logged("workflow_confirm") - confirms_before;
    EXPECT_LE(confirms, presses);
    EXPECT_GE(confirms, 1);

    // The conversation's end: the results; each broken call on the way was
    // followed by the model's plain words about it.
    EXPECT_TRUE(last_words(snapshot).starts_with(kResultPrefix)) << snapshot.dump();
    EXPECT_EQ(told.size(), broken_calls.size()) << json(broken_calls).dump();

    trial.point += " +" + std::to_string(trial.delay_ms) + " ms (" + struck + ")";
    // Preparations that never became a plan, as the page lists them.
    std::string unfinished;
    for (const auto& row : rows.is_array() ? rows : json::array())
      if (!row.contains("task"))
        unfinished += (unfinished.empty() ? "" : ", ") + row.value("state", "?") +
                      (row.value("unsubmitted", false) ? " before submission" : "");
    std::string broken_text;
    for (const auto& each : broken_calls) broken_text += (broken_text.empty() ? "" : "; ") + each;
    trial.outcome = std::string(recovered ? "recovered by the restart; " : "") +
                    (first_resends + second_resends > 0
                         ? "user resent " + std::to_string(first_resends + second_resends) + "x; "
                         : "") +
                    (broken_text.empty() ? "" : "told: " + broken_text + "; ") +
                    std::to_string(made_plans(rows).size()) + " plan(s) made" +
                    (unfinished.empty() ? "" : " (preparations left: " + unfinished + ")") +
                    ", 1 confirmed by the user (" + std::to_string(presses) + " press(es)), task " +
                    task_state + ", " + std::to_string(names.size()) +
                    " batch job(s) each once; agent's confirm refused";
    std::cout << "[trial] " << trial.number << " outcome: " << trial.outcome << std::endl;
    trials.push_back(trial);

    // The tool server does not come back by itself: the desktop's next start
    // brings it.
    if (agent_child("--ssh-mcp") == 0) {
      ASSERT_TRUE(kill_desktop_side());
    }
  }
  print_trials(trials);
}

}  // namespace
}  // namespace zelqa::agent::launch
