// The threads that watch the agent, and its stop, against real processes: the
// installed stand-in agent shell under Node (with its test switches), and
// `cat` where a test must say exactly which lines the agent prints. The guard
// file is written by the test here, as the account guard would; the guard
// plug-in itself runs in the keyring test beside this one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "agent/launch/dsh_commands.h"
#include "base/clock.h"
#include "command/command_table.h"
#include "dsh_fixture.h"
#include "os/pipe_io.h"
#include "testing/file_opens.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "testing/wait_limit.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using zelqa::testing::Succeeds;

constexpr const char* kOlderNonce = "0b7c61d4-2f1a-4c4e-9a55-3e1f9d0a7b21";

const auto kNonceInFile = [](const std::string& nonce) -> std::optional<std::string> {
  return nonce;
};

class DshWatchTest : public testing::DshFixture {};

// "running" comes only when the guard file holds exactly this launch's nonce
// once the address is announced, on either stream; an announcement without a
// port waits for the guard too but never runs. Otherwise the launch ends in
// "error" with the guard's text and no address.
TEST_F(DshWatchTest, RunningOnlyWithThisLaunchsNonce) {
  const auto none = [](const std::string&) { return std::optional<std::string>(); };
  struct Row {
    const char* name;
    std::string switches;
    std::function<std::optional<std::string>(const std::string&)> guard;
    std::string state;
  };
  const std::vector<Row> rows = {
      {"the nonce", "", kNonceInFile, "running"},
      {"the nonce, announced on standard error", "announce-stderr", kNonceInFile, "running"},
      {"no guard file", "", none, "error"},
      {"an earlier launch's nonce", "",
       [](const std::string&) { return std::optional<std::string>(kOlderNonce); }, "error"},
      {"the nonce and a line feed", "",
       [](const std::string& nonce) { return std::optional<std::string>(nonce + "\n"); }, "error"},
      {"the nonce, but no port announced", "announce-no-port", kNonceInFile, "starting"},
      {"no port and no guard file", "announce-no-port", none, "error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = start_stand_in(
        {.switches = row.switches,
         .guard_file = row.guard,
         .readiness_limit = row.state == "starting" ? 3s : zelqa::testing::kHangLimit});
    ASSERT_THAT(start, Succeeds());
    const records::DshStatus status = read_dsh_status(*runtime_);
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.progress, std::nullopt);
    if (row.state == "running") {
      ASSERT_TRUE(status.url);
      // The port and the agent's secret path, as announced.
      EXPECT_TRUE(
          std::regex_match(*status.url, std::regex(R"(http://127\.0\.0\.1:[0-9]+/[0-9a-f]{64}/)")))
          << *status.url;
      EXPECT_EQ(status.error, std::nullopt);
      // The announcing line may join the log just after the state turned.
      const std::string announced = "dsh web ready at " + *status.url;
      EXPECT_TRUE(wait_for_status([&](const records::DshStatus& s) {
        return std::find(s.log.begin(), s.log.end(), announced) != s.log.end();
      })) << announced;
    } else {
      EXPECT_EQ(status.url, std::nullopt);
      EXPECT_EQ(status.error, row.state == "error"
                                  ? std::optional<std::string>(kDshGuardNotLoadedText)
                                  : std::nullopt);
    }
    dsh_shutdown(runtime_, shell());
    EXPECT_TRUE(testing::process_ends(start->pid));
    ASSERT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
  }
}

// How the agent's exit is recorded: 0 is "stopped" and keeps the address;
// another code is an "error" with that code unless an error was already set;
// a signal counts as 128 plus its number. Each exit logs one line.
TEST_F(DshWatchTest, ExitIsRecorded) {
  struct Row {
    const char* name;
    std::string switches;
    std::optional<int> signal;  // sent to the agent by the test
    std::string state;
    std::optional<std::string> error;
    bool keeps_url;
    std::string log_line;
  };
  const std::vector<Row> rows = {
      {"code 0 after running", "exit-after=0", {}, "stopped", {}, true, "[dsh exited with 0]"},
      {"code 0 before announcing",
       "exit-before=0",
       {},
       "stopped",
       {},
       false,
       "[dsh exited with 0]"},
      {"code 3 before announcing",
       "exit-before=3",
       {},
       "error",
       "dsh 退出，代码 3",
       false,
       "[dsh exited with 3]"},
      {"code 7 after running",
       "exit-after=7",
       {},
       "error",
       "dsh 退出，代码 7",
       true,
       "[dsh exited with 7]"},
      {"a damaged runtime, then code 4",
       "damaged-runtime,exit-after=4",
       {},
       "error",
       kDshDamagedRuntimeText,
       true,
       "[dsh exited with 4]"},
      {"ended by SIGKILL", "hang", SIGKILL, "error", "dsh 退出，代码 137", false,
       "[dsh exited with 137]"},
      {"a damaged runtime, then SIGTERM", "damaged-runtime,hang", SIGTERM, "error",
       kDshDamagedRuntimeText, false, "[dsh exited with 143]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<std::string> url;
    auto start =
        start_stand_in({.switches = row.switches,
                        .guard_file = kNonceInFile,
                        .readiness_limit = row.signal ? 200ms : zelqa::testing::kHangLimit});
    ASSERT_THAT(start, Succeeds());
    if (row.signal) {
      // The damaged line must have been read before the end.
      if (row.switches.starts_with("damaged")) {
        ASSERT_TRUE(
            wait_for_status([](const records::DshStatus& s) { return s.error.has_value(); }));
      }
      ASSERT_EQ(::kill(start->pid, *row.signal), 0);
    }
    ASSERT_TRUE(wait_for_status([&](const records::DshStatus& s) {
      return !s.log.empty() && s.log.back().starts_with("[dsh exited with");
    }));
    const records::DshStatus status = read_dsh_status(*runtime_);
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.error, row.error);
    EXPECT_EQ(status.url.has_value(), row.keeps_url);
    EXPECT_EQ(status.log.back(), row.log_line);
    EXPECT_FALSE(runtime_->holds_process(start->pid));
    EXPECT_THAT(testing::read_text(paths_.logs / "dsh.log"), HasSubstr(row.log_line + "\n"));
    ASSERT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
    dsh_shutdown(runtime_, shell());
  }
}

// The end of the agent is noticed as its outputs close, not at the exit
// watcher's next round: with rounds an hour apart on a clock that never
// moves, an end before the announcement and one right after it are both
// recorded, the address announced just before the end included.
TEST_F(DshWatchTest, EndIsNoticedAsTheOutputsClose) {
  struct Row {
    const char* name;
    std::string switches;
    std::string state;
    bool keeps_url;
  };
  const std::vector<Row> rows = {
      {"code 3 before announcing", "exit-before=3", "error", false},
      {"code 0 right after announcing", "exit-after=0", "stopped", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_ = launch::new_dsh_runtime(
        {.guard_limit = std::chrono::hours(1), .exit_poll_interval = std::chrono::hours(1)},
        std::make_shared<base::ManualClock>());
    auto start = start_stand_in({.switches = row.switches, .guard_file = kNonceInFile});
    ASSERT_THAT(start, Succeeds());
    ASSERT_TRUE(wait_for_status([](const records::DshStatus& s) {
      return !s.log.empty() && s.log.back().starts_with("[dsh exited with");
    }));
    const records::DshStatus status = read_dsh_status(*runtime_);
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.url.has_value(), row.keeps_url);
    EXPECT_FALSE(runtime_->holds_process(start->pid));
    ASSERT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
  }
}

// Lines are logged as read, blank ones not at all; announcements are read
// wherever they stand in the line; a second announcement after "running"
// checks the guard again and turns the status to "error" once the guard
// file no longer holds the nonce. Every logged line is one event.
TEST_F(DshWatchTest, LinesOfTheAgent) {
  auto agent = start_echo_agent();
  ASSERT_THAT(agent, Succeeds());
  write_guard(agent->nonce);
  const auto events_before = dsh_events().size();
  ASSERT_THAT(
      os::write_all(agent->input.get(),
                    "\n   \n\t\r\nsome text  \nlog: listening on http://127.0.0.1:4173/ui/x y.\n"),
      Succeeds());
  // The state may turn before the announcing line joins the log.
  ASSERT_TRUE(wait_for_status(
      [](const records::DshStatus& s) { return s.state == "running" && s.log.size() == 2; }));
  records::DshStatus status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.url, std::optional<std::string>("http://127.0.0.1:4173/ui/x"));
  EXPECT_THAT(status.log,
              ElementsAre("some text  ", "log: listening on http://127.0.0.1:4173/ui/x y."));
  EXPECT_TRUE(wait_for_events(events_before + 2));
  EXPECT_EQ(dsh_events().size() - events_before, 2u);

  // Still the nonce: nothing changes, not even the address.
  ASSERT_THAT(os::write_all(agent->input.get(), "again http://127.0.0.1:9999.\n"), Succeeds());
  ASSERT_TRUE(wait_for_status([](const records::DshStatus& s) { return s.log.size() == 3; }));
  status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.state, "running");
  EXPECT_EQ(status.url, std::optional<std::string>("http://127.0.0.1:4173/ui/x"));

  // The guard no longer answers: "error", and the agent keeps running.
  write_guard(std::string(kOlderNonce));
  ASSERT_THAT(os::write_all(agent->input.get(), "and again http://127.0.0.1:9999\n"), Succeeds());
  ASSERT_TRUE(wait_for_state("error"));
  status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.error, std::optional<std::string>(kDshGuardNotLoadedText));
  EXPECT_TRUE(testing::process_runs(agent->pid));
  const std::string all_lines =
      "some text  \nlog: listening on http://127.0.0.1:4173/ui/x y.\nagain http://127.0.0.1:9999.\n"
      "and again http://127.0.0.1:9999\n";
  EXPECT_TRUE(zelqa::testing::eventually([&] {
    return testing::read_text(paths_.logs / "dsh.log") == all_lines;
  })) << testing::read_text(paths_.logs / "dsh.log");
}

// The guard file written after the announcement makes the agent "running"
// at once: the reader is woken by the file's change, not by a clock (which
// never moves here) nor by the end of its guard wait (an hour).
TEST_F(DshWatchTest, GuardWrittenAfterTheAnnouncementWakesTheReader) {
  auto clock = std::make_shared<base::ManualClock>();
  runtime_ = launch::new_dsh_runtime(
      {.guard_limit = std::chrono::hours(1), .exit_poll_interval = 100ms}, clock);
  auto agent = start_echo_agent();
  ASSERT_THAT(agent, Succeeds());
  write_guard(kOlderNonce);
  zelqa::testing::FileOpens opens(paths_.dsh_home);
  ASSERT_THAT(os::write_all(agent->input.get(), "ready at http://127.0.0.1:4173/x\n"), Succeeds());
  // The reader has read the guard file, found another nonce, and waits.
  ASSERT_TRUE(zelqa::testing::eventually([&] { return opens.take(".auth-guard-ready") > 0; }));
  EXPECT_EQ(runtime_->state(), "starting");

  write_guard(agent->nonce);
  ASSERT_TRUE(wait_for_state("running"));
  const records::DshStatus status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.state, "running");
  EXPECT_EQ(status.url, std::optional<std::string>("http://127.0.0.1:4173/x"));
}

// An agent that announces and ends at once, its reader still checking the
// address against the guard file well past a round of the exit watch (as on
// a loaded machine): the end waits for the reader, and the address stays.
TEST_F(DshWatchTest, AddressReadAfterTheEndStays) {
  runtime_ = launch::new_dsh_runtime({.guard_limit = std::chrono::hours(1), .exit_poll_interval = 100ms});
  auto agent = start_echo_agent();
  ASSERT_THAT(agent, Succeeds());
  write_guard(kOlderNonce);
  zelqa::testing::FileOpens opens(paths_.dsh_home);
  ASSERT_THAT(os::write_all(agent->input.get(), "ready at http://127.0.0.1:4173/x\n"), Succeeds());
  agent->input.reset();
  ASSERT_TRUE(zelqa::testing::eventually([&] { return opens.take(".auth-guard-ready") > 0; }));
  ASSERT_TRUE(zelqa::testing::process_ends_within(agent->pid));
  std::this_thread::sleep_for(500ms);  // five rounds of the exit watch
  write_guard(agent->nonce);
  ASSERT_TRUE(wait_for_status([](const records::DshStatus& s) {
    return !s.log.empty() && s.log.back().starts_with("[dsh exited with");
  }));
  const records::DshStatus status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.state, "stopped");
  EXPECT_EQ(status.url, std::optional<std::string>("http://127.0.0.1:4173/x"));
  ASSERT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
}

// A line that is not UTF-8 ends the reading of its stream, but the pipe is
// still drained: the agent can write far more than a pipe holds and end
// normally.
TEST_F(DshWatchTest, NonUtf8LineStopsReadingButNotDraining) {
  auto agent = start_echo_agent();
  ASSERT_THAT(agent, Succeeds());
  ASSERT_THAT(os::write_all(agent->input.get(), "before\n"), Succeeds());
  ASSERT_TRUE(wait_for_status([](const records::DshStatus& s) { return s.log.size() == 1; }));

  auto writer = std::async(std::launch::async, [input = std::move(agent->input)]() mutable {
    std::string bytes = "bad \xff\xfe line\n";
    for (int i = 0; i < 16384; ++i)
      bytes += "after the bad line, line " + std::to_string(i) + " of many\n";
    auto written = os::write_all(input.get(), bytes);
    input.reset();  // cat ends at the end of its input
    return written.has_value();
  });
  ASSERT_EQ(writer.wait_for(zelqa::testing::kHangLimit), std::future_status::ready)
      << "the agent blocked on its output";
  EXPECT_TRUE(writer.get());
  ASSERT_TRUE(wait_for_state("stopped"));
  // The exit line follows the state change.
  ASSERT_TRUE(wait_for_status([](const records::DshStatus& s) { return s.log.size() >= 2; }));
  EXPECT_THAT(read_dsh_status(*runtime_).log, ElementsAre("before", "[dsh exited with 0]"));
}

// A stop ends the agent, the holder it runs below and the grandchild it
// started, answers null, and leaves "stopped" without an address.
TEST_F(DshWatchTest, StopEndsTheWholeTree) {
  command::CommandTable table;
  register_dsh_commands(table, runtime_, [this] { return &shell(); });
  auto start = start_stand_in({.switches = "grandchild", .guard_file = kNonceInFile});
  ASSERT_THAT(start, Succeeds());
  ASSERT_EQ(runtime_->state(), "running");
  std::optional<pid_t> grandchild;
  for (const auto& line : read_dsh_status(*runtime_).log) {
    if (line.starts_with("[test] grandchild pid ")) grandchild = std::stoi(line.substr(22));
  }
  ASSERT_TRUE(grandchild);
  const std::vector<pid_t> agent = testing::children_of(start->pid);  // node, below its holder
  ASSERT_EQ(agent.size(), 1u);
  ASSERT_TRUE(testing::process_runs(*grandchild));
  const auto events_before = dsh_events().size();

  std::optional<command::CommandAnswer> answer;
  table.dispatch(command::CommandCall{"ui", "dsh_stop", nlohmann::json::object(),
                                      command::Responder([&](command::CommandAnswer a) {
                                        answer = std::move(a);
                                      })},
                 [](std::move_only_function<void()> task) { task(); });
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->dump(), "null");
  for (const pid_t pid : {start->pid, agent[0], *grandchild}) {
    SCOPED_TRACE(pid);
    EXPECT_TRUE(testing::process_ends(pid));
  }
  const records::DshStatus status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.state, "stopped");
  EXPECT_EQ(status.url, std::nullopt);
  // A line the agent logged before the stop may still be on its way to the
  // page; after it, the stop is told once and is the last word.
  const std::vector<nlohmann::json> told = dsh_events();
  ASSERT_GT(told.size(), events_before);
  EXPECT_EQ(std::count_if(told.begin() + static_cast<std::ptrdiff_t>(events_before), told.end(),
                          [](const nlohmann::json& event) {
                            return event["status"]["state"] == "stopped";
                          }),
            1);
  EXPECT_EQ(told.back()["status"]["state"], "stopped");
  // The ended agent's threads stop without another word.
  EXPECT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
  EXPECT_EQ(dsh_events().size(), told.size());
  EXPECT_EQ(read_dsh_status(*runtime_).state, "stopped");
}

// A stop during a launch's readiness wait answers only after the launch has
// ended, and then ends the agent that the launch started.
TEST_F(DshWatchTest, StopWaitsForTheLaunch) {
  std::promise<pid_t> watching;
  std::atomic<bool> launch_ended{false};
  auto launch = std::async(std::launch::async, [&] {
    return start_stand_in({.switches = "hang",
                           .readiness_limit = 1500ms,
                           .on_watching = [&](pid_t pid) { watching.set_value(pid); },
                           .on_launch_end = [&] { launch_ended = true; }});
  });
  auto watched = watching.get_future();
  ASSERT_EQ(watched.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  const pid_t pid = watched.get();

  dsh_shutdown(runtime_, shell());
  EXPECT_TRUE(launch_ended) << "the stop did not wait for the launch";
  ASSERT_THAT(launch.get(), Succeeds());
  EXPECT_TRUE(testing::process_ends(pid));
  EXPECT_FALSE(runtime_->holds_process(pid));
  EXPECT_EQ(runtime_->state(), "stopped");
}

// Threads of an earlier agent never change the status of a later one: the
// first agent's reader is still waiting for the guard when the agent is
// stopped and a second one takes the slots.
TEST_F(DshWatchTest, EarlierAgentLeavesTheLaterAlone) {
  auto first = start_echo_agent();
  ASSERT_THAT(first, Succeeds());
  write_guard(kOlderNonce);
  zelqa::testing::FileOpens opens(paths_.dsh_home);
  ASSERT_THAT(os::write_all(first->input.get(), "first ready at http://127.0.0.1:4000\n"),
              Succeeds());
  // Its reader has read the guard file, found another nonce, and waits.
  ASSERT_TRUE(zelqa::testing::eventually([&] { return opens.take(".auth-guard-ready") > 0; }));
  dsh_shutdown(runtime_, shell());

  auto second = start_echo_agent();
  ASSERT_THAT(second, Succeeds());
  ASSERT_THAT(os::write_all(second->input.get(), "second says hello\n"), Succeeds());
  ASSERT_TRUE(wait_for_status([](const records::DshStatus& s) { return s.log.size() == 1; }));
  // Longer than the first reader's whole guard wait: a window for a change
  // that must not come.
  std::this_thread::sleep_for(testing::kQuickTimings.guard_limit + 200ms);
  const records::DshStatus status = read_dsh_status(*runtime_);
  EXPECT_EQ(status.state, "starting");
  EXPECT_EQ(status.error, std::nullopt);
  EXPECT_THAT(status.log, ElementsAre("second says hello"));
  EXPECT_THAT(status.log, Not(Contains(HasSubstr("first"))));
}

}  // namespace
}  // namespace zelqa::agent::launch
