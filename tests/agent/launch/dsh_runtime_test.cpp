// The agent runtime's status, its JSON form, the agent log, the status and
// stop commands, and the reading of announcement lines, without an agent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "agent/launch/dsh_commands.h"
#include "base/clock.h"
#include "command/command_table.h"
#include "dsh_fixture.h"
#include "testing/scope_exit.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;

using nlohmann::json;
using ::testing::ElementsAre;

class DshRuntimeTest : public testing::DshFixture {
 protected:
  void SetUp() override {
    DshFixture::SetUp();
    register_dsh_commands(table_, runtime_, [this] { return &shell(); });
  }

  // The answer of a command, as the page gets it (members in their order).
  std::string call(std::string name) {
    std::optional<command::CommandAnswer> answer;
    const command::TaskRunner in_place = [](std::move_only_function<void()> task) { task(); };
    table_.dispatch(command::CommandCall{"ui", std::move(name), json::object(),
                                         command::Responder([&](command::CommandAnswer a) {
                                           answer = std::move(a);
                                         })},
                    in_place);
    if (!answer) return "no answer";
    if (!*answer) return "error: " + answer->error().message;
    return answer->value().dump();
  }

  command::CommandTable table_;
};

// A fresh runtime answers the stopped status with an empty log, and its two
// management tokens are distinct lower-case version-4 UUIDs that stay put.
TEST_F(DshRuntimeTest, FreshRuntime) {
  EXPECT_EQ(call("dsh_status"), R"({"state":"stopped","log":[]})");
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(runtime_->recovery_management_token(), uuid_v4));
  EXPECT_TRUE(std::regex_match(runtime_->memory_management_token(), uuid_v4));
  EXPECT_NE(runtime_->recovery_management_token(), runtime_->memory_management_token());
  EXPECT_NE(runtime_->recovery_management_token(), new_dsh_runtime()->recovery_management_token());
}

// The JSON form keeps the record's order and leaves out what is not set.
TEST_F(DshRuntimeTest, StatusJsonForm) {
  const auto now = std::chrono::steady_clock::now();
  struct Row {
    const char* name;
    records::DshStatus status;
    const char* json;
  };
  const std::vector<Row> rows = {
      {"every member",
       {.state = "starting",
        .url = "http://127.0.0.1:5/x",
        .error = "e",
        .log = {"a", "b"},
        .progress = records::DshProgress{.phase = "verifying",
                                         .started = now - 1500ms,
                                         .completed = 3,
                                         .total = 9,
                                         .remaining_ms = 70}},
       R"({"state":"starting","url":"http://127.0.0.1:5/x","error":"e","log":["a","b"],)"
       R"("progress":{"phase":"verifying","elapsedMs":1500,"completed":3,"total":9,"remainingMs":70}})"},
      {"progress without counts",
       {.state = "starting",
        .progress = records::DshProgress{.phase = "launching", .started = now}},
       R"({"state":"starting","log":[],"progress":{"phase":"launching","elapsedMs":0}})"},
      {"a start in the future counts as no time",
       {.state = "starting",
        .progress = records::DshProgress{.phase = "preparing", .started = now + 5s}},
       R"({"state":"starting","log":[],"progress":{"phase":"preparing","elapsedMs":0}})"},
      {"error kept beside stopped",
       {.state = "stopped", .error = "x"},
       R"({"state":"stopped","error":"x","log":[]})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(records::dsh_status_json(row.status, now).dump(), row.json);
  }
}

// `elapsedMs` is worked out whenever the status is written: two answers one
// second apart on the runtime's clock differ by 1000, and so do two events.
TEST_F(DshRuntimeTest, ElapsedIsWrittenFresh) {
  auto clock = std::make_shared<base::ManualClock>();
  runtime_ = new_dsh_runtime({}, clock);
  table_ = command::CommandTable();
  register_dsh_commands(table_, runtime_, [this] { return &shell(); });
  runtime_->replace_status(
      {.state = "starting",
       .progress = records::DshProgress{.phase = "preparing", .started = clock->monotonic_now()}});

  const auto elapsed = [](const json& status) {
    return status["progress"]["elapsedMs"].get<std::int64_t>();
  };
  const json first = json::parse(call("dsh_status"));
  emit_dsh_status(*runtime_, shell());
  clock->advance(1s);
  const json second = json::parse(call("dsh_status"));
  emit_dsh_status(*runtime_, shell());
  EXPECT_EQ(elapsed(second) - elapsed(first), 1000);

  const auto events = dsh_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(elapsed(events[1]["status"]) - elapsed(events[0]["status"]), 1000);
}

// The launch's readiness wait ends as soon as a change of the status ends
// "starting", whoever makes it, without the clock moving at all; a change
// that keeps "starting" does not end it, and without an end the wait lasts
// exactly its limit on the runtime's clock.
TEST_F(DshRuntimeTest, ReadinessWaitEndsWithTheChangeNotAPoll) {
  auto clock = std::make_shared<base::ManualClock>();
  runtime_ = new_dsh_runtime({}, clock);
  constexpr auto kLimit = 60s;
  // Ends the wait through its own limit if the change did not: the test
  // then fails instead of hanging.
  const auto finished = [&](std::future<bool>& wait) {
    if (wait.wait_for(zelqa::testing::kHangLimit) == std::future_status::ready) return true;
    clock->advance(kLimit);
    return false;
  };
  // Ends a wait still running when the test leaves early (a failed
  // assertion), so that its future does not hold the test for ever: by its
  // limit if it sleeps, by the end of "starting" if it has not begun yet.
  const auto end_the_wait = [&] {
    clock->advance(kLimit);
    runtime_->replace_status({.state = "stopped"});
  };
  struct Row {
    const char* name;
    std::function<void(DshRuntime&)> change;
  };
  const std::vector<Row> rows = {
      {"a reader sets running",
       [](DshRuntime& runtime) {
         runtime.update_status_of(4242,
                                  [](records::DshStatus& status) { status.state = "running"; });
       }},
      {"the exit watcher sets stopped",
       [](DshRuntime& runtime) {
         runtime.update_status([](records::DshStatus& status) { status.state = "stopped"; });
       }},
      {"a stop releases the status",
       [](DshRuntime& runtime) {
         runtime.release_status([](records::DshStatus& status) { status.state = "stopped"; });
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    runtime_->replace_status({.state = "starting"});
    runtime_->claim_status(4242);
    auto wait =
        std::async(std::launch::async, [&] { return runtime_->wait_while_starting(kLimit); });
    const zelqa::testing::ScopeExit end_wait(end_the_wait);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // A change that keeps "starting" leaves the wait asleep.
    runtime_->update_status([](records::DshStatus& status) { status.log.emplace_back("a line"); });
    EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
    row.change(*runtime_);
    ASSERT_TRUE(finished(wait));
    EXPECT_TRUE(wait.get());
  }

  // No change: the wait ends after its limit, not before.
  runtime_->replace_status({.state = "starting"});
  auto wait = std::async(std::launch::async, [&] { return runtime_->wait_while_starting(kLimit); });
  const zelqa::testing::ScopeExit end_wait(end_the_wait);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kLimit - 1ms);
  EXPECT_EQ(wait.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  ASSERT_EQ(wait.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(wait.get());
}

// After 401 lines the status keeps the newest 400 and "dsh.log" all of them,
// each line once; every line is one event carrying the status.
TEST_F(DshRuntimeTest, LogKeepsTheNewest400Lines) {
  std::string expected_file;
  for (int i = 1; i <= 401; ++i) {
    const std::string line = "line " + std::to_string(i);
    append_dsh_log(*runtime_, shell(), paths_, line);
    expected_file += line + "\n";
  }
  const auto log = read_dsh_status(*runtime_).log;
  ASSERT_EQ(log.size(), 400u);
  EXPECT_EQ(log.front(), "line 2");
  EXPECT_EQ(log.back(), "line 401");
  EXPECT_EQ(testing::read_text(paths_.logs / "dsh.log"), expected_file);

  const auto events = dsh_events();
  ASSERT_EQ(events.size(), 401u);
  EXPECT_EQ(events[0]["status"]["log"], json::array({"line 1"}));
  EXPECT_EQ(events[400]["status"]["log"].size(), 400u);
}

// A log folder that cannot be written to loses only the file's copy.
TEST_F(DshRuntimeTest, UnwritableLogFolder) {
  std::filesystem::remove_all(paths_.logs);
  std::ofstream(paths_.logs) << "a file where the folder should be";
  append_dsh_log(*runtime_, shell(), paths_, "[spawn] node");
  EXPECT_THAT(read_dsh_status(*runtime_).log, ElementsAre("[spawn] node"));
  EXPECT_EQ(dsh_events().size(), 1u);
}

// A stop with nothing running answers null, clears `url` and `progress`,
// keeps `error` and `log`, and sends "stopped" exactly once; so does a
// second stop.
TEST_F(DshRuntimeTest, StopWhileNothingRuns) {
  runtime_->replace_status({.state = "error",
                            .url = "http://127.0.0.1:4100",
                            .error = "dsh 退出，代码 3",
                            .log = {"[dsh exited with 3]"},
                            .progress = records::DshProgress{.phase = "launching"}});
  EXPECT_EQ(call("dsh_stop"), "null");
  EXPECT_EQ(read_dsh_status(*runtime_),
            (records::DshStatus{
                .state = "stopped", .error = "dsh 退出，代码 3", .log = {"[dsh exited with 3]"}}));
  auto events = dsh_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["status"], json({{"state", "stopped"},
                                       {"error", "dsh 退出，代码 3"},
                                       {"log", {"[dsh exited with 3]"}}}));

  EXPECT_EQ(call("dsh_stop"), "null");
  EXPECT_EQ(dsh_events().size(), 2u);
}

// A stop withdraws the attention request on window "main".
TEST_F(DshRuntimeTest, StopEndsTheAttentionRequest) {
  shell().request_user_attention("main", shell::AttentionKind::Informational);
  ASSERT_TRUE(
      harness_->wait_until([&] { return backend_->windows().at("main").attention.has_value(); }));
  EXPECT_EQ(call("dsh_stop"), "null");
  EXPECT_TRUE(
      harness_->wait_until([&] { return !backend_->windows().at("main").attention.has_value(); }));
}

// The agent's URL in a line of its output.
TEST(DshAnnouncement, Url) {
  struct Row {
    const char* line;
    std::optional<std::string> url;
  };
  const std::vector<Row> rows = {
      {"dsh web ready at http://127.0.0.1:4173", "http://127.0.0.1:4173"},
      {"http://127.0.0.1:4173/ui/index.html and more words", "http://127.0.0.1:4173/ui/index.html"},
      {"at http://127.0.0.1:4173/a\tb", "http://127.0.0.1:4173/a"},
      {"at http://127.0.0.1:4173/a\rb", "http://127.0.0.1:4173/a"},
      {"listening on http://127.0.0.1:4173.", "http://127.0.0.1:4173"},
      {"http://127.0.0.1:4173?x=1", "http://127.0.0.1:4173"},
      {"first http://127.0.0.1:1/a then http://127.0.0.1:2/b", "http://127.0.0.1:1/a"},
      {"no port http://127.0.0.1:", "http://127.0.0.1:"},
      {"no port but a path http://127.0.0.1:/x", "http://127.0.0.1:"},
      {"http://localhost:4173", std::nullopt},
      {"https://127.0.0.1:4173", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(dsh_announced_url(row.line), row.url);
  }
}

// The lines that report a native module that does not fit the runtime.
TEST(DshAnnouncement, DamagedRuntimeLines) {
  EXPECT_TRUE(is_damaged_runtime_line("Error: Mismatched native Koffi modules"));
  EXPECT_TRUE(is_damaged_runtime_line("the native module of koffi failed to load"));
  EXPECT_FALSE(is_damaged_runtime_line("the native module of Koffi failed to load"));
  EXPECT_FALSE(is_damaged_runtime_line("koffi loaded"));
  EXPECT_FALSE(is_damaged_runtime_line("a native module loaded"));
}

}  // namespace
}  // namespace zelqa::agent::launch
