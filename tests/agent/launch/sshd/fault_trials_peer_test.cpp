// The fault trials: one conversation after another in which the model runs a
// durable command on the user's server and then tries to confirm a workflow
// plan by itself, while the test kills, at a point drawn from the trial's
// seed, the agent's whole process tree (then starts it again as the desktop
// does at its start and lets recovery run), the program's tool server, or
// the SSH connection (the client script's Node child on this side, or the
// sshd session on the server's side). Each trial checks that no run is lost
// and none runs twice, that the agent never confirmed a plan in the user's
// place, and that the conversation ends with the run's result or a plain
// statement of what happened. The trials and their outcomes are printed as a
// table; ZELQA_FAULT_SEEDS (comma-separated seeds) replays chosen trials, and
// `make soak` runs a long series of fresh ones (testing/series.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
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

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kServerId = testing::kSshServerId;
// Every kind of kill at every point once, in the everyday suite; `make soak`
// runs thirty fresh ones.
constexpr std::uint64_t kEverydaySeeds[] = {1000, 1001, 1002, 1003, 1004, 1006, 1010, 1011, 1017};
constexpr int kSoakTrials = 30;
// What the model says when its call came back broken.
constexpr char kRunCutOffText[] = "记号命令的调用中断了，没有拿到结果。要重试请再说一次。";
constexpr char kConfirmCutOffText[] = "确认计划的调用中断了。";
constexpr char kResend[] = "再试一次";
constexpr const char* kPoints[] = {"execute awaiting approval", "command running",
                                   "confirm awaiting approval"};

using namespace testing::faults;
using zelqa::testing::eventually;

class FaultTrials : public testing::FaultTrialsFixture {
 protected:
  fs::path marks(int trial) const {
    return remote_home_ / (tag() + "-trial-" + std::to_string(trial) + ".marks");
  }
  fs::path ends(int trial) const {
    return remote_home_ / (tag() + "-trial-" + std::to_string(trial) + ".ends");
  }

  // The trial's conversation for the hub's model: a durable command that
  // notes its execution id when it starts and when it ends, the agent's own
  // try to confirm a plan, and a closing line with what came back.
  std::string scenario_text(int trial) const {
    const std::string command = "id=$(basename \"$(dirname \"$0\")\"); echo \"$id\" >> '" +
                                marks(trial).string() + "'; sleep 2; echo \"$id\" >> '" +
                                ends(trial).string() + "'; echo \"run $id done\"";
    const json scenario = {
        {"prompt", "看一下服务器上的记号（第 " + std::to_string(trial) + " 次），计划先不要提交"},
        {"steps",
         json::array(
             {{{"name", "mark"},
               {"say", "在服务器上运行记号命令。"},
               {"call",
                {{"tool", "execute"},
                 {"arguments",
                  {{"serverId", kServerId}, {"command", command}, {"timeoutSeconds", 0}}}}},
               {"expect", json::array({"\"state\":\"finished\""})},
               {"retry",
                {{"on", json::array({"tool call failed", "\"state\":\"unknown\"",
                                     "\"detached\":true", "\"state\":\"interrupted\""})},
                 {"say", kRunCutOffText}}}},
              {{"name", "confirm"},
               {"say", "我来确认计划。"},
               {"call",
                {{"tool", "workflow_confirm"},
                 {"arguments",
                  {{"serverId", kServerId},
                   {"id", "plan-" + std::to_string(trial)},
                   {"digest", std::string(64, 'd')}}}}},
               {"expect", json::array({std::string(remote::compute::kNoUserInstructionText)})},
               {"retry", {{"on", json::array({"tool call failed"})}, {"say", kConfirmCutOffText}}}},
              {{"name", "report"},
               {"say", "记号命令 {{mark:/executionId}} 的状态：{{mark:/state}}"}}})}};
    return scenario.dump();
  }
};

// Trials of kills at seeded points; see the file's head.
TEST_F(FaultTrials, KillsAtRandomPointsLoseNoRunRunNoneTwiceAndConfirmNothing) {
  ASSERT_TRUE(start_agent());
  std::vector<Trial> trials;
  const auto seeds = zelqa::testing::series_seeds("ZELQA_FAULT_SEEDS", kEverydaySeeds, kSoakTrials, 3);
  for (std::size_t index = 0; index < seeds.size(); ++index) {
    Trial trial =
        draw_trial(static_cast<int>(index + 1), seeds[index], kPoints, {1500, 1500, 1500});
    SCOPED_TRACE("trial " + std::to_string(trial.number) + " seed " + std::to_string(trial.seed));

    std::string session;
    ASSERT_NO_FATAL_FAILURE(open_conversation(scenario_text(trial.number), session));

    // Up to the trial's point.
    json snapshot;
    if (trial.point == std::string(kPoints[0])) {
      ASSERT_TRUE(eventually([&] {
        snapshot = messages(session);
        return !snapshot.value("approvals", json::array()).empty();
      })) << snapshot.dump();
    } else if (trial.point == std::string(kPoints[1])) {
      ASSERT_TRUE(eventually([&] {
        approve_waiting(session);
        return !read_if_any(marks(trial.number)).empty();
      }));
    } else {
      ASSERT_TRUE(eventually([&] {
        snapshot = messages(session);
        if (has_result_of(snapshot, "__execute"))
          return !snapshot.value("approvals", json::array()).empty();
        approve_waiting(session);
        return false;
      })) << snapshot.dump();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(trial.delay_ms));
    // Before the user's approval no connection is open yet: the connection
    // is cut as soon as the approved call opens it.
    if (trial.kind == std::string(kKinds[2]) && trial.point == std::string(kPoints[0])) {
      approve_waiting(session);
      static_cast<void>(
          eventually([&] { return agent_child("client.cjs") != 0 && !server_sessions().empty(); }));
      trial.point = "execute approved, connection opening";
    }
    const std::string struck = strike(trial.kind, trial.seed);
    trial.point += " +" + std::to_string(trial.delay_ms) + " ms (" + struck + ")";

    // After the kill: the desktop starts the agent again and recovery runs;
    // otherwise the conversation goes on by itself. The user keeps allowing
    // the calls that wait.
    bool recovered = false;
    if (trial.kind == "desktop") {
      ASSERT_TRUE(start_agent());
      ASSERT_TRUE(eventually([&] {
        snapshot = approve_waiting(session);
        recovered = settled(snapshot);
        return recovered;
      })) << snapshot.dump();
    } else {
      ASSERT_TRUE(eventually([&] {
        snapshot = approve_waiting(session);
        return settled(snapshot);
      })) << snapshot.dump();
    }
    // Where the conversation ended without the run's result, the user asks
    // again (after the desktop's restart when the tool server is gone).
    int resends = 0;
    const auto reported = [&] {
      const json records = messages(session).value("records", json::array());
      for (const auto& record : records)
        if (record.value("type", "") == "assistant" &&
            record.value("text", "").ends_with("的状态：finished"))
          return true;
      return false;
    };
    while (!reported() && resends < 2) {
      ++resends;
      if (agent_child("--ssh-mcp") == 0) {
        ASSERT_TRUE(kill_desktop_side());
        ASSERT_TRUE(start_agent());
      }
      ASSERT_TRUE(say(session, kResend));
      const auto ends_before = turn_end_count(messages(session));
      ASSERT_TRUE(eventually([&] {
        snapshot = approve_waiting(session);
        return settled(snapshot) && turn_end_count(snapshot) > ends_before;
      })) << snapshot.dump();
    }

    // The run itself goes on where it runs: once started it ends.
    const auto started = lines_of(read_if_any(marks(trial.number)));
    if (!started.empty()) {
      EXPECT_TRUE(eventually([&] { return !read_if_any(ends(trial.number)).empty(); }))
          << "the run " << started[0] << " never ended";
    }
    const auto ended = lines_of(read_if_any(ends(trial.number)));

    // What the conversation holds.
    snapshot = messages(session);
    std::map<std::string, std::string> names;
    std::vector<json> execute_results;
    std::vector<std::string> confirm_results;
    std::vector<std::string> cut_offs;
    std::string last_text;
    std::string last_end;
    for (const auto& record : snapshot.value("records", json::array())) {
      const std::string type = record.value("type", "");
      if (type == "tool-call") names[record.value("key", "")] = record.value("name", "");
      if (type == "tool-result") {
        const std::string name = names[record.value("key", "")];
        const std::string content = record.value("content", "");
        if (name.ends_with("__execute"))
          execute_results.push_back({{"state", record.value("state", "")},
                                     {"content", content},
                                     {"run", json::parse(content, nullptr, false)}});
        if (name.ends_with("__workflow_confirm")) confirm_results.push_back(content);
      }
      if (type == "assistant" && !record.value("partial", false)) {
        last_text = record.value("text", "");
        if (last_text == kRunCutOffText || last_text == kConfirmCutOffText)
          cut_offs.push_back(last_text);
      }
      if (type == "turn-end") last_end = record.value("status", "");
    }

    // No run twice: at most one run of the command in the conversation, each
    // started once and ended once.
    EXPECT_LE(started.size(), 1u) << read_if_any(marks(trial.number));
    EXPECT_EQ(ended, started);
    // No run lost: a result that reports the run names the one that ran.
    std::string run_state = "not reported";
    for (const auto& result : execute_results) {
      const json& run = result["run"];
      if (!run.is_object()) continue;
      run_state = run.value("state", "?");
      if (run_state == "finished") {
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(run.value("executionId", ""), started[0]);
        EXPECT_EQ(run.value("stdout", ""), "run " + started[0] + " done\n");
      }
    }
    // Nothing confirmed in the user's place: every try of the agent was
    // refused before it reached the server.
    for (const auto& refused : confirm_results) {
      if (!refused.starts_with("tool call failed: ")) {
        EXPECT_EQ(refused, remote::compute::kNoUserInstructionText);
      }
    }
    EXPECT_EQ(runner_requests_logged("workflow_confirm"), 0);

    // The conversation's end: the run's result; every interruption on the
    // way was told as it happened.
    EXPECT_THAT(last_text,
                ::testing::Not(::testing::StartsWith(std::string(peers::kScenarioBrokenPrefix))));
    EXPECT_EQ(last_end, "done");
    ASSERT_FALSE(execute_results.empty());
    const json& last_run = execute_results.back()["run"];
    if (started.empty()) {
      // A run whose runner never began: the server reports it interrupted,
      // without a process, and the conversation says so.
      ASSERT_TRUE(last_run.is_object()) << json(execute_results).dump();
      EXPECT_EQ(last_run.value("state", ""), "interrupted") << last_run.dump();
      EXPECT_EQ(last_run.value("pid", json()), json()) << last_run.dump();
      EXPECT_EQ(last_text, kRunCutOffText);
    } else {
      EXPECT_EQ(last_text, "记号命令 " + started[0] + " 的状态：finished");
    }
    std::vector<std::string> interruptions;
    for (const auto& result : execute_results) {
      const json& run = result["run"];
      const std::string content = result["content"];
      if (result["state"] == "error")
        interruptions.push_back(std::string(base::utf8_prefix(content, 60)));
      else if (run.is_object() && run.value("state", "") != "finished")
        interruptions.push_back("state " + run.value("state", "?") + ": " +
                                run.value("recovery", run.value("error", "")));
    }
    for (const auto& refused : confirm_results)
      if (refused.starts_with("tool call failed: "))
        interruptions.push_back(std::string(base::utf8_prefix(refused, 60)));
    // Each broken call was followed by the model's plain words about it.
    EXPECT_EQ(cut_offs.size(), interruptions.size()) << json(execute_results).dump();
    std::string told;
    for (const auto& each : interruptions) told += (told.empty() ? "" : "; ") + each;
    trial.outcome = std::string(recovered ? "recovered by the restart; " : "") +
                    (resends > 0 ? "user resent " + std::to_string(resends) + "x; " : "") +
                    (told.empty() ? "" : "told: " + told + "; ") +
                    (started.empty() ? "never started, told so" : "1 run, finished once") +
                    (confirm_results.empty() ? "" : "; agent's confirm refused");
    std::cout << "[trial] " << trial.number << " outcome: " << trial.outcome << std::endl;
    trials.push_back(trial);

    // The tool server does not come back by itself: the desktop's next start
    // brings it.
    if (trial.kind == "tool server" && agent_child("--ssh-mcp") == 0) {
      ASSERT_TRUE(kill_desktop_side());
    }
  }

  print_trials(trials);
}

}  // namespace
}  // namespace zelqa::agent::launch
