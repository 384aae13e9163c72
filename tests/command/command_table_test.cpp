#include "command/command_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "command/command_catalog.h"
#include "command/command_test_support.h"
#include "testing/matchers.h"

namespace zelqa::command {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace zelqa::command::testing;

using Json = nlohmann::json;

// An echo body's answer names the calling view.
MATCHER_P(AnswersForView, view, "answers for the view " + std::string(view)) {
  return arg && arg->is_object() && arg->value("view", "") == view;
}

// A table, a blocking pool that holds its tasks, and a way to call a command.
class CommandTableTest : public ::testing::Test {
 protected:
  TaskRunner runners() { return blocking.runner(); }

  void call(std::string view, std::string name, Json args, std::string tag = {}) {
    table.dispatch(CommandCall{std::move(view), std::move(name), std::move(args),
                               answers.responder(std::move(tag))},
                   runners());
  }

  // Runs held blocking tasks until none is left.
  void settle() {
    for (int i = 0; i < 100 && blocking.size() > 0; ++i) blocking.run_one();
  }

  // Answers first: held tasks that are thrown away still answer into it.
  Answers answers;
  CommandTable table;
  HeldTasks blocking;
};

// Every entry, synchronous or asynchronous, decodes and runs its body in
// place on the gate's blocking-pool thread: the call is not handed to another
// thread again, and no task is started.
TEST_F(CommandTableTest, EveryEntryRunsInPlace) {
  std::vector<std::thread::id> body_threads;
  table.add("client_log", [&](const CommandContext& context, std::string line) -> base::Result<Json> {
    body_threads.push_back(std::this_thread::get_id());
    return Json{{"line", line}, {"view", std::string(context.view)}};
  });
  table.add("git_status", [&](const CommandContext&, std::string path) -> base::Result<Json> {
    body_threads.push_back(std::this_thread::get_id());
    return Json(path);
  });
  call("ui", "client_log", {{"line", "hello"}}, "sync");
  call("dsh", "git_status", {{"path", "/p"}}, "async");
  EXPECT_EQ(blocking.size(), 0u);
  EXPECT_THAT(body_threads, ::testing::ElementsAre(std::this_thread::get_id(), std::this_thread::get_id()));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].second, HoldsValue(Json{{"line", "hello"}, {"view", "ui"}}));
  EXPECT_THAT(all[1].second, HoldsValue(Json("/p")));
}

// Argument errors: the first failing key in decoding order is reported, with
// the key named twice for a missing one; the body never runs.
TEST_F(CommandTableTest, ArgumentErrorsInKeyOrder) {
  bool ran = false;
  table.add("client_log", [&](const CommandContext&, std::string) -> base::Result<void> {
    ran = true;
    return base::ok();
  });
  table.add("ratings_set", [&](const CommandContext&, std::string, int, std::optional<std::string>)
                               -> base::Result<void> {
    ran = true;
    return base::ok();
  });
  struct Case {
    const char* name;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"client_log", Json::object(),
       "invalid args `line` for command `client_log`: command client_log missing required key line"},
      {"client_log", {{"line", 5}},
       "invalid args `line` for command `client_log`: invalid type: integer `5`, expected a string"},
      {"ratings_set", Json::object(),
       "invalid args `id` for command `ratings_set`: command ratings_set missing required key id"},
      {"ratings_set", {{"id", "x"}},
       "invalid args `vote` for command `ratings_set`: command ratings_set missing required key vote"},
      {"ratings_set", {{"id", "x"}, {"vote", "up"}, {"comment", 3}},
       "invalid args `vote` for command `ratings_set`: invalid type: string \"up\", expected i32"},
      {"ratings_set", {{"id", "x"}, {"vote", 1}, {"comment", 3}},
       "invalid args `comment` for command `ratings_set`: invalid type: integer `3`, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Answers one;
    table.dispatch(CommandCall{"ui", c.name, c.args, one.responder()}, runners());
    EXPECT_THAT(one.only(), FailsWith(Eq(c.text)));
  }
  EXPECT_FALSE(ran);
}

// Keys the entry does not name are ignored, and an argument that may be
// absent is satisfied by a missing key.
TEST_F(CommandTableTest, ExtraKeysAreIgnored) {
  table.add("settings_get", [](const CommandContext&) -> base::Result<Json> { return Json{{"ok", 1}}; });
  table.add("ratings_set", [](const CommandContext&, std::string id, int vote,
                              std::optional<std::string> comment) -> base::Result<Json> {
    return Json{{"id", id}, {"vote", vote}, {"comment", comment.value_or("<none>")}};
  });
  call("ui", "settings_get", {{"path", "/etc"}}, "settings");
  call("dsh", "ratings_set", {{"vote", -1}, {"id", "a"}, {"extra", true}}, "ratings");
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].second, HoldsValue(Json{{"ok", 1}}));
  EXPECT_THAT(all[1].second,
              HoldsValue(Json{{"id", "a"}, {"vote", -1}, {"comment", "<none>"}}));
}

// The "ui"-only commands (sign-in, memory, archive, proposal, billing,
// updates, the ones that change the server list and the one that registers
// folders with the files server) answer another view with their own text,
// and only after their arguments decoded; "ui" itself gets the body. The
// set is named: a command dropped from it would let the agent's page call it.
TEST_F(CommandTableTest, UiOnlyCommandsRefuseOtherViewsAfterDecoding) {
  register_echo_bodies(table);
  const std::set<std::string_view> expected{
      "hub_auth_flow",   "hub_forget_login",    "hub_remembered_login", "dsh_set_context",
      "cloud_memory",    "local_memory",        "analysis_archive",     "proposal",
      "proposal_files",  "save_beginner_guide", "remote_connection",    "billing",
      "app_update",      "ssh_hosts_remove",    "ssh_hosts_save",       "ssh_hosts_select",
      "ssh_hosts_trust", "personal_compute",    "drawing"};
  std::set<std::string_view> ui_only;
  for (const CommandSpec& spec : command_specs()) {
    if (spec.other_view_text.empty()) continue;
    ui_only.insert(spec.name);
    SCOPED_TRACE(spec.name);
    for (const char* view : {"dsh", "main", "", "UI", "ui "}) {
      SCOPED_TRACE(view);
      Answers one;
      table.dispatch(CommandCall{view, std::string(spec.name), echo_args(spec), one.responder()},
                     runners());
      settle();
      EXPECT_THAT(one.only(), FailsWith(Eq(std::string(spec.other_view_text))));
    }
    Answers from_ui;
    table.dispatch(CommandCall{"ui", std::string(spec.name), echo_args(spec), from_ui.responder()},
                   runners());
    settle();
    EXPECT_THAT(from_ui.only(), AnswersForView("ui"));
    if (spec.key_count > 0) {
      // Invalid arguments from another view get the argument error.
      Answers bad;
      table.dispatch(CommandCall{"dsh", std::string(spec.name), Json::object(), bad.responder()},
                     runners());
      settle();
      EXPECT_THAT(bad.only(), FailsWith(HasSubstr("missing required key")));
    }
  }
  EXPECT_EQ(ui_only, expected);
}

// Any view may call the other commands.
TEST_F(CommandTableTest, OtherCommandsServeEveryView) {
  register_echo_bodies(table);
  for (const char* name : {"settings_get", "dsh_rpc", "window_control", "hub_status"}) {
    SCOPED_TRACE(name);
    Answers one;
    const CommandSpec& spec = *find_command_spec(name);
    table.dispatch(CommandCall{"dsh", name, echo_args(spec), one.responder()}, runners());
    settle();
    EXPECT_THAT(one.only(), AnswersForView("dsh"));
  }
}

// A body's error text reaches the page unchanged; a body without a result
// answers null.
TEST_F(CommandTableTest, BodyResultsAndErrors) {
  table.add("open_path", [](const CommandContext&, std::string path) -> base::Result<void> {
    if (path.empty()) return base::fail("请选择完整的本机文件或文件夹路径");
    return base::ok();
  });
  Answers failed, done;
  table.dispatch(CommandCall{"ui", "open_path", {{"path", ""}}, failed.responder()}, runners());
  table.dispatch(CommandCall{"ui", "open_path", {{"path", "/tmp"}}, done.responder()}, runners());
  EXPECT_THAT(failed.only(), FailsWith(Eq("请选择完整的本机文件或文件夹路径")));
  EXPECT_THAT(done.only(), HoldsValue(Json(nullptr)));
}

// An exception that escapes a body is caught at the boundary and answered
// once, on synchronous and asynchronous entries alike.
TEST_F(CommandTableTest, EscapedExceptionsAreAnsweredOnce) {
  table.add("dsh_status", [](const CommandContext&) -> base::Result<Json> {
    throw std::runtime_error("state poisoned");
  });
  table.add("dsh_start", [](const CommandContext&) -> base::Result<Json> { throw 42; });
  call("ui", "dsh_status", Json::object(), "sync");
  call("ui", "dsh_start", Json::object(), "async");
  settle();
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_THAT(all[0].second, FailsWith(Eq("内部错误：state poisoned")));
  EXPECT_THAT(all[1].second, FailsWith(Eq("内部错误：unknown exception")));
}

// A deferred body answers later through its responder; one that throws
// before taking it is answered with the exception, and one that lets it go
// unanswered settles the call with the dropped-call text.
TEST_F(CommandTableTest, DeferredBodies) {
  std::optional<Responder> kept;
  table.add_deferred("window_control",
                     [&](const CommandContext&, std::string action, Responder&& respond) {
                       if (action == "throw") throw std::runtime_error("no window");
                       if (action == "keep") kept.emplace(std::move(respond));
                       // "forget": neither answers nor keeps the responder
                     });
  call("ui", "window_control", {{"action", "keep"}}, "keep");
  call("ui", "window_control", {{"action", "throw"}}, "throw");
  call("ui", "window_control", {{"action", "forget"}}, "forget");
  settle();
  EXPECT_EQ(blocking.size(), 0u);  // deferred bodies run in place
  ASSERT_TRUE(kept.has_value());
  (*kept)(Json(nullptr));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].first, "throw");
  EXPECT_THAT(all[0].second, FailsWith(Eq("内部错误：no window")));
  EXPECT_EQ(all[1].first, "forget");
  EXPECT_THAT(all[1].second, FailsWith(Eq(std::string(shell::kUnansweredText))));
  EXPECT_EQ(all[2].first, "keep");
  EXPECT_THAT(all[2].second, HoldsValue(Json(nullptr)));
}

// A deferred body that hands its later work to the blocking pool still
// answers once when the pool throws that task away at shutdown.
TEST_F(CommandTableTest, DroppedTasksAnswerOnce) {
  table.add_deferred("window_control", [](const CommandContext& context, std::string action, Responder&& respond) {
    context.blocking([action, respond = std::move(respond)]() mutable { respond(Json(action)); });
  });
  call("ui", "window_control", {{"action", "first"}}, "run");
  call("ui", "window_control", {{"action", "second"}}, "dropped");
  ASSERT_EQ(blocking.size(), 2u);
  blocking.run_one();
  blocking.drop_all();
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].first, "run");
  EXPECT_THAT(all[0].second, HoldsValue(Json("first")));
  EXPECT_EQ(all[1].first, "dropped");
  EXPECT_THAT(all[1].second, FailsWith(Eq(std::string(shell::kUnansweredText))));
}

// A command whose body is not registered is answered like a name that is no
// command; the registered list names only what was registered.
TEST_F(CommandTableTest, UnregisteredCommands) {
  table.add("settings_get", [](const CommandContext&) -> base::Result<void> { return base::ok(); });
  call("ui", "settings_set", {{"patch", Json::object()}}, "unregistered");
  call("ui", "no_such_command", Json::object(), "unknown");
  for (const auto& [tag, answer] : answers.all()) {
    SCOPED_TRACE(tag);
    EXPECT_THAT(answer, FailsWith(Eq(std::string(kCommandRefusedText))));
  }
  EXPECT_EQ(answers.count(), 2u);
  EXPECT_TRUE(table.has_entry("settings_get"));
  EXPECT_FALSE(table.has_entry("settings_set"));
  EXPECT_THAT(table.registered_names(), ::testing::ElementsAre("settings_get"));
}

// Registration mistakes are bugs that stop the program at start-up.
TEST(CommandTableDeathTest, RegistrationMistakes) {
  CommandTable table;
  EXPECT_DEATH(table.add("no_such_command", [](const CommandContext&) -> base::Result<void> {
    return base::ok();
  }),
               "no command");
  EXPECT_DEATH(table.add("client_log", [](const CommandContext&) -> base::Result<void> {
    return base::ok();
  }),
               "do not match");
  EXPECT_DEATH(table.add_deferred("settings_get", [](const CommandContext&, Responder&&) {}),
               "answer in place");
  table.add("settings_get", [](const CommandContext&) -> base::Result<void> { return base::ok(); });
  EXPECT_DEATH(table.add("settings_get", [](const CommandContext&) -> base::Result<void> {
    return base::ok();
  }),
               "twice");
}

}  // namespace
}  // namespace zelqa::command
