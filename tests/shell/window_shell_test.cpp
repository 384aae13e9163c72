#include "shell/window_shell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_role.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell_harness.h"
#include "test_commands.h"
#include "testing/matchers.h"

namespace zelqa::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FailsWith;
using testing::Recorder;
using testing::ShellHarness;

// A headless shell with one window "main" and the views "ui" and "dsh".
class HeadlessShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<ShellHarness>(
        [this]() -> base::Result<std::unique_ptr<Backend>> {
          auto backend = std::make_unique<HeadlessBackend>();
          backend_ = backend.get();
          return std::unique_ptr<Backend>(std::move(backend));
        },
        [this](WindowShell& shell) {
          testing::install_test_commands(shell, reports_);
          shell.set_page_load_hook([this](const std::string& label, const PageLoadEvent& event) {
            loads_.add(label + " " + page_load_kind_name(event.kind) + " " + event.url);
          });
        },
        ShellConfig{.argv = {"/opt/zelqa/zelqa", "--flag"},
                    .relaunch = [this](const std::vector<std::string>& argv) -> base::Result<void> {
                      relaunched_.add(argv);
                      return base::ok();
                    }});
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&]() -> base::Result<void> {
      TRY(shell().create_window({.label = "main", .title = "Zelqa", .inner_size = {1240, 720}}));
      TRY(shell().add_web_view("main", {.label = "ui", .url = "zelqa://app/index.html", .fill_window = true}));
      return shell().add_web_view("main", {.label = "dsh", .url = "http://127.0.0.1:9/", .bounds = {10, 20, 30, 40}});
    }),
                testing::Succeeds());
  }

  WindowShell& shell() { return harness_->shell(); }

  // Posts a call as the bridge script of `label` would and waits for its answer.
  nlohmann::json call(const std::string& label, std::int64_t id, const std::string& body) {
    const std::size_t before = harness_->on_main([&] { return scripts(label).size(); });
    harness_->on_main([&] { backend_->page_posts(label, body); });
    std::optional<nlohmann::json> answer;
    harness_->wait_until([&] {
      const auto& list = scripts(label);
      for (std::size_t i = before; i < list.size(); ++i) {
        auto message = decode_bridge_delivery_script(list[i]);
        if (message && (*message)["kind"] == "answer" && (*message)["id"] == id) {
          answer = *message;
          return true;
        }
      }
      return false;
    });
    return answer.value_or(nlohmann::json());
  }

  const std::vector<std::string>& scripts(const std::string& label) {
    return backend_->web_views().at(label).evaluated_scripts;
  }

  // The bridge messages of one kind that view `label` was given.
  std::vector<nlohmann::json> delivered(const std::string& label, const std::string& kind) {
    if (!shell().is_main_thread()) return harness_->on_main([&] { return delivered(label, kind); });
    std::vector<nlohmann::json> out;
    for (const auto& script : scripts(label)) {
      auto message = decode_bridge_delivery_script(script);
      if (message && (*message)["kind"] == kind) out.push_back(*message);
    }
    return out;
  }

  // The JSON texts of the bridge messages of one kind that view `label` was
  // given, exactly as the page receives them.
  std::vector<std::string> delivered_texts(const std::string& label, const std::string& kind) {
    if (!shell().is_main_thread())
      return harness_->on_main([&] { return delivered_texts(label, kind); });
    // The script around a one-character message shows where a message stands.
    const std::string frame = bridge_delivery_script_for("|");
    const std::size_t before = frame.find('|');
    const std::size_t around = frame.size() - 1;
    std::vector<std::string> out;
    for (const auto& script : scripts(label)) {
      auto message = decode_bridge_delivery_script(script);
      if (!message || (*message)["kind"] != kind) continue;
      out.push_back(script.substr(before, script.size() - around));
    }
    return out;
  }

  HeadlessBackend* backend_ = nullptr;
  Recorder<nlohmann::json> reports_;
  Recorder<std::string> loads_;
  Recorder<std::vector<std::string>> relaunched_;
  std::unique_ptr<ShellHarness> harness_;
};

// Every call is answered exactly once with the command's value or error text,
// whatever the command does with its responder.
TEST_F(HeadlessShellTest, InvokeRoundTripsAnswersAndErrors) {
  std::int64_t id = 100;
  for (const auto& c : testing::invoke_cases()) {
    SCOPED_TRACE(c.what);
    ++id;
    const auto answer =
        call("ui", id, dump_json({{"id", id}, {"cmd", c.command}}) + "\n" + dump_json(c.args));
    EXPECT_EQ(answer["ok"], c.ok);
    EXPECT_EQ(answer["value"], c.value);
  }
}

// The label comes from the view the message arrived through; a label written
// into the message changes nothing.
TEST_F(HeadlessShellTest, CallsAreTaggedWithTheReceivingView) {
  const auto answer = call("dsh", 7, R"({"id":7,"cmd":"label","label":"ui"})" "\n" R"({"label":"ui"})");
  EXPECT_EQ(answer["value"], "dsh");
  EXPECT_TRUE(delivered("ui", "answer").empty());
}

// Arguments the reader refuses are answered with an error; a message without a
// usable header is dropped without reaching a command.
TEST_F(HeadlessShellTest, MalformedMessagesNeverReachCommands) {
  const auto answer = call("ui", 3, "{\"id\":3,\"cmd\":\"report\"}\n{not json");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_THAT(answer["value"].get<std::string>(), HasSubstr("invalid args for command `report`"));
  for (const char* body : {"", "garbage", "{\"cmd\":\"report\"}\n{}", "{\"id\":\"4\",\"cmd\":\"report\"}\n{}",
                           "[1,2]\n{}"}) {
    harness_->on_main([&] { backend_->page_posts("ui", body); });
  }
  EXPECT_EQ(call("ui", 5, "{\"id\":5,\"cmd\":\"echo\"}\n1")["value"], 1);
  EXPECT_TRUE(reports_.items().empty());
}

// Channel messages reach the calling view in order, before the call's answer.
TEST_F(HeadlessShellTest, ChannelStreamsToTheCallingView) {
  const auto answer = call("ui", 9, "{\"id\":9,\"cmd\":\"stream\"}\n{\"onEvent\":{\"__zelqaChannel\":4}}");
  EXPECT_EQ(answer["value"], "done");
  const auto messages = delivered("ui", "channel");
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(messages[i]["id"], 4);
    EXPECT_EQ(messages[i]["message"], i);
  }
  const auto wrong = call("ui", 10, "{\"id\":10,\"cmd\":\"stream\"}\n{\"onEvent\":\"4\"}");
  EXPECT_EQ(wrong["ok"], false);
  EXPECT_THAT(wrong["value"].get<std::string>(), HasSubstr("expected a channel"));
}

// An event goes to the named view only, or to every view.
TEST_F(HeadlessShellTest, EventsReachTheirViews) {
  shell().emit("dsh", "event", {{"type", "dsh"}});
  shell().emit(kAllViews, "hub-locked", nullptr);
  harness_->wait_until([&] { return delivered("ui", "event").size() == 1 && delivered("dsh", "event").size() == 2; });
  const auto ui = delivered("ui", "event");
  const auto dsh = delivered("dsh", "event");
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_EQ(ui[0]["event"], "hub-locked");
  ASSERT_EQ(dsh.size(), 2u);
  EXPECT_EQ(dsh[0]["event"], "event");
  EXPECT_EQ(dsh[0]["payload"], (nlohmann::json{{"type", "dsh"}}));
}

// Events and channel messages reach the page with their keys in the order the
// native side built them, as answers do; the page's own JSON.parse keeps that
// order, so the raw text is what is checked.
TEST_F(HeadlessShellTest, EventAndChannelPayloadsKeepTheirBuiltKeyOrder) {
  const auto keys_in_text = [&](const std::string& kind, const std::string& member) {
    std::vector<std::string> keys;
    for (const auto& text : delivered_texts("ui", kind)) {
      const auto message = nlohmann::ordered_json::parse(text);
      for (const auto& [key, value] : message.at(member).items()) keys.push_back(key);
    }
    return keys;
  };
  shell().emit("ui", "event",
               {{"type", "reasoning-request"}, {"sessionId", "s1"}, {"effort", "high"}});
  harness_->wait_until([&] { return delivered("ui", "event").size() == 1; });
  EXPECT_THAT(keys_in_text("event", "payload"), ElementsAre("type", "sessionId", "effort"));

  const auto answer =
      call("ui", 11, "{\"id\":11,\"cmd\":\"stream_record\"}\n{\"onEvent\":{\"__zelqaChannel\":6}}");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_THAT(keys_in_text("channel", "message"), ElementsAre("type", "text", "index"));
}

// The attention request is a built-in command: the shell answers it on the
// window thread and it never reaches the command handler.
TEST_F(HeadlessShellTest, AttentionRequestIsABuiltinCommand) {
  const auto start = call("dsh", 1,
                          R"({"id":1,"cmd":"plugin:window|request_user_attention"})" "\n"
                          R"({"label":"main","value":{"type":"Critical"}})");
  EXPECT_EQ(start["ok"], true);
  EXPECT_EQ(harness_->on_main([&] { return backend_->windows().at("main").attention; }), AttentionKind::Critical);
  const auto end = call("dsh", 2, R"({"id":2,"cmd":"plugin:window|request_user_attention"})" "\n"
                                  R"({"label":"main","value":null})");
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(harness_->on_main([&] { return backend_->windows().at("main").attention; }), std::nullopt);
  const auto bad = call("dsh", 3, R"({"id":3,"cmd":"plugin:window|request_user_attention"})" "\n{}");
  EXPECT_EQ(bad["value"],
            "invalid args `label` for command `plugin:window|request_user_attention`: command "
            "plugin:window|request_user_attention missing required key label");
  EXPECT_TRUE(reports_.items().empty());
}

// The page's drag regions are a built-in command: they are kept for the view
// the report came through (never one it names), replaced by the next report,
// cut off after 64 rectangles, and a report that does not read is refused
// with the argument error and changes nothing.
TEST_F(HeadlessShellTest, DragRegionsAreKeptForTheReportingView) {
  const auto report = [&](const std::string& label, std::int64_t id, const std::string& args) {
    return call(label, id, dump_json({{"id", id}, {"cmd", "plugin:window|set_drag_regions"}}) + "\n" + args);
  };
  const auto regions = [&](const std::string& label) {
    return harness_->on_main([&] { return backend_->web_views().at(label).drag_regions; });
  };
  const DragRegions title_bar{{{0, 0, 1240, 40}}, {{1102, 0, 46, 40}, {1148, 0, 46, 40}}};
  EXPECT_EQ(report("ui", 1, R"({"drag":[[0,0,1240,40]],"exclude":[[1102,0,46,40],[1148,0,46,40]],"label":"dsh"})")["ok"],
            true);
  EXPECT_EQ(regions("ui"), title_bar);
  EXPECT_EQ(regions("dsh"), DragRegions{}) << "another view's regions are its own";
  EXPECT_TRUE(reports_.items().empty()) << "never reaches the command handler";

  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> refused = {
      {R"({"exclude":[]})", "invalid args `drag` for command `plugin:window|set_drag_regions`: command "
                            "plugin:window|set_drag_regions missing required key drag"},
      {R"({"drag":[[0,0,10]],"exclude":[]})", "invalid value: sequence, expected a rectangle"},
      {R"({"drag":[[0,0,10,-1]],"exclude":[]})", "invalid value: sequence, expected a rectangle"},
      {R"({"drag":[["0",0,10,10]],"exclude":[]})", "expected f64"},
      {R"({"drag":{"x":0},"exclude":[]})", "expected a list of rectangles"},
      {R"({"drag":[],"exclude":null})", "invalid args `exclude`"},
  };
  std::int64_t id = 10;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args);
    const auto answer = report("ui", ++id, c.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_THAT(answer["value"].get<std::string>(), HasSubstr(c.error));
    EXPECT_EQ(regions("ui"), title_bar);
  }

  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 100; ++i) many.push_back({i, 0, 1, 1});
  EXPECT_EQ(report("ui", 50, dump_json({{"drag", many}, {"exclude", nlohmann::json::array()}}))["ok"], true);
  EXPECT_EQ(regions("ui").drag.size(), 64u);
  EXPECT_EQ(report("ui", 51, R"({"drag":[],"exclude":[]})")["ok"], true);
  EXPECT_EQ(regions("ui"), DragRegions{});
}

// The shell's own commands refuse an argument of the wrong type with the
// command table's text: the value as the mismatch describes it, and what was
// expected.
TEST_F(HeadlessShellTest, BuiltinArgumentErrorsUseTheTablesText) {
  const std::string prefix = "invalid args `label` for command `plugin:window|request_user_attention`: ";
  struct Case {
    std::string args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"label":5})", "invalid type: integer `5`, expected a string"},
      {R"({"label":null})", "invalid type: null, expected a string"},
      {R"({"label":["main"]})", "invalid type: sequence, expected a string"},
      {R"({"label":{"a":1}})", "invalid type: map, expected a string"},
      {R"({"label":true})", "invalid type: boolean `true`, expected a string"},
      {"[]", "command plugin:window|request_user_attention missing required key label"},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ++id;
    const auto answer = call("ui", id, dump_json(nlohmann::json{{"id", id}, {"cmd", "plugin:window|request_user_attention"}}) +
                                           "\n" + c.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["value"], prefix + c.reason);
  }
  EXPECT_EQ(harness_->on_main([&] { return backend_->windows().at("main").attention; }), std::nullopt);
}

// Bringing a window forward from another thread reaches the backend on the
// window thread and un-minimises it; an unknown window is ignored.
TEST_F(HeadlessShellTest, PresentWindowFromAnyThread) {
  shell().minimize_window("main");
  ASSERT_TRUE(harness_->wait_until([&] { return backend_->windows().at("main").minimized; }));
  std::thread([&] {
    shell().present_window("nowhere");
    shell().present_window("main");
  }).join();
  ASSERT_TRUE(harness_->wait_until([&] { return backend_->windows().at("main").presents == 1; }));
  harness_->on_main([&] {
    EXPECT_FALSE(backend_->windows().at("main").minimized);
    EXPECT_FALSE(backend_->has_window("nowhere"));
  });
}

// The bridge script comes first among a view's init scripts, then the shell's
// own drag-region script, then the view's own.
TEST_F(HeadlessShellTest, BridgeScriptRunsBeforeTheViewsOwnScripts) {
  const auto scripts_of_view = harness_->on_main([&]() -> base::Result<std::vector<std::string>> {
    TRY(shell().add_web_view("main", {.label = "extra", .init_scripts = {"window.a=1;", "window.b=2;"}}));
    return backend_->web_views().at("extra").spec.init_scripts;
  });
  ASSERT_THAT(scripts_of_view, testing::Succeeds());
  EXPECT_THAT(*scripts_of_view, ElementsAre(bridge_init_script(), drag_region_script(), "window.a=1;", "window.b=2;"));
}

// A view's navigation filter decides every navigation of that view, its first
// load included; refused loads report no page load.
TEST_F(HeadlessShellTest, NavigationFilterRefusesNavigations) {
  std::vector<std::string> asked;
  ASSERT_THAT(harness_->on_main([&] {
    return shell().add_web_view("main", {.label = "filtered",
                                         .url = "http://127.0.0.1:1/start",
                                         .navigation_filter = [&asked](const std::string& url) {
                                           asked.push_back(url);
                                           return url.find("127.0.0.1") != std::string::npos;
                                         }});
  }),
              testing::Succeeds());
  shell().navigate("filtered", "https://elsewhere.example/");
  shell().navigate("filtered", "http://127.0.0.1:1/next");
  ASSERT_TRUE(harness_->wait_until([&] { return asked.size() == 3; }));
  EXPECT_THAT(asked, ElementsAre("http://127.0.0.1:1/start", "https://elsewhere.example/", "http://127.0.0.1:1/next"));
  EXPECT_EQ(harness_->on_main([&] { return backend_->web_views().at("filtered").url; }), "http://127.0.0.1:1/next");
  for (const auto& line : loads_.items()) EXPECT_THAT(line, ::testing::Not(HasSubstr("elsewhere")));
}

// Views without a data folder share the shell's default one; a view with its
// own gets it, with the cache inside.
TEST_F(HeadlessShellTest, DataFoldersPerView) {
  const auto specs = harness_->on_main([&] {
    (void)shell().add_web_view("main", {.label = "own", .data_dir = "/data/webview-x"});
    return std::make_pair(backend_->web_views().at("ui").spec, backend_->web_views().at("own").spec);
  });
  EXPECT_EQ(specs.first.data_dir, shell().default_data_dir());
  EXPECT_EQ(specs.first.data_dir.filename(), "org.zelqa.desktop");
  EXPECT_EQ(specs.second.data_dir, "/data/webview-x");
  EXPECT_EQ(specs.second.cache_dir, "/data/webview-x/cache");
}

// Placement, visibility and cache clearing reach the right view; labels must be unique.
TEST_F(HeadlessShellTest, ViewPlacementAndLabels) {
  shell().set_web_view_bounds("dsh", {-20000, -20000, 1, 1});
  shell().hide_web_view("dsh");
  shell().clear_web_view_caches("ui");
  harness_->wait_until([&] { return backend_->web_views().at("ui").cache_clears == 1; });
  const auto dsh = harness_->on_main([&] { return backend_->web_views().at("dsh"); });
  EXPECT_EQ(dsh.bounds, (Rect{-20000, -20000, 1, 1}));
  EXPECT_FALSE(dsh.visible);
  EXPECT_EQ(harness_->on_main([&] { return backend_->web_views().at("ui").bounds; }), (Rect{0, 0, 1240, 720}));
  EXPECT_THAT(harness_->on_main([&] { return shell().add_web_view("main", {.label = "ui"}); }),
              FailsWith(HasSubstr("already exists")));
  EXPECT_THAT(harness_->on_main([&] { return shell().add_web_view("nowhere", {.label = "x"}); }),
              FailsWith(HasSubstr("no window")));
}

// Closing the last window ends the loop with 0 and runs the exit hook once.
TEST_F(HeadlessShellTest, ClosingTheLastWindowEndsTheLoop) {
  std::atomic<int> exits = 0;
  std::vector<WindowEvent> events;
  harness_->on_main([&] {
    shell().set_exit_hook([&] { ++exits; });
    shell().set_window_event_listener([&](const std::string&, WindowEvent e) { events.push_back(e); });
  });
  shell().close_window("main");
  EXPECT_EQ(harness_->stop(7), 0);
  EXPECT_EQ(exits, 1);
  EXPECT_THAT(events, ElementsAre(WindowEvent::CloseRequested, WindowEvent::Destroyed));
}

// `exit` ends the loop with its code; a restart runs the restart hook on the
// window thread while the window is still there, ends the loop with 0 after
// the exit hook and starts the same command line again.
TEST_F(HeadlessShellTest, ExitAndRestart) {
  std::vector<std::string> order;
  harness_->on_main([&] {
    shell().set_exit_hook([&] { order.push_back("exit hook"); });
    shell().set_restart_hook([&] {
      order.push_back(std::string("restart hook") + (shell().is_main_thread() ? " on the window thread" : "") +
                      (shell().has_window("main") ? " with the window" : ""));
    });
  });
  shell().restart();
  EXPECT_EQ(harness_->stop(), 0);
  EXPECT_THAT(order, ElementsAre("restart hook on the window thread with the window", "exit hook"));
  ASSERT_EQ(relaunched_.items().size(), 1u);
  EXPECT_THAT(relaunched_.items()[0], ElementsAre("/opt/zelqa/zelqa", "--flag"));
}

// A set-up hook error ends the loop with 101 before anything else runs.
TEST(HeadlessShell, SetupFailureEndsWith101) {
  auto shell = must(WindowShell::create(std::make_unique<HeadlessBackend>(), std::make_shared<BlockingPool>()),
                    "a headless shell");
  EXPECT_EQ(shell->run([]() -> base::Result<void> { return base::fail("no folders"); }), 101);
}

// Dialog answers come back on the window thread: paths, or nothing on cancel.
TEST_F(HeadlessShellTest, FileDialogAnswers) {
  std::vector<std::optional<std::vector<std::filesystem::path>>> answers;
  shell().show_file_dialog({}, [&](auto chosen) { answers.push_back(std::move(chosen)); });
  shell().show_file_dialog({.kind = FileDialogKind::PickFiles}, [&](auto chosen) { answers.push_back(std::move(chosen)); });
  ASSERT_TRUE(harness_->wait_until([&] { return backend_->file_dialogs_shown().size() == 2; }));
  harness_->on_main([&] {
    EXPECT_TRUE(shell().is_main_thread());
    backend_->answer_file_dialog(std::nullopt);
    backend_->answer_file_dialog(std::vector<std::filesystem::path>{"/a", "/b"});
  });
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_EQ(answers[1], (std::vector<std::filesystem::path>{"/a", "/b"}));
}

// The loop's thread is the window thread from the end of the set-up until the
// loop ends: the set-up before the first window and the exit hook after the
// last may wait, and a failed set-up marks nothing.
TEST(WindowShellThreadTest, TheLoopMarksTheWindowThreadAfterTheSetUp) {
  for (const bool setup_fails : {false, true}) {
    SCOPED_TRACE(setup_fails);
    auto shell = base::must(WindowShell::create(std::make_unique<HeadlessBackend>(),
                                                std::make_shared<BlockingPool>(), ShellConfig{}),
                            "a headless shell");
    std::vector<std::string> seen;
    const auto note = [&](const char* when) {
      seen.push_back(when + std::string(base::is_window_thread() ? " marked" : ""));
    };
    shell->set_exit_hook([&] { note("exit"); });
    const int code = shell->run([&]() -> base::Result<void> {
      note("setup");
      shell->post_to_main([&] {
        note("task");
        shell->exit(0);
      });
      if (setup_fails) return base::fail("no set-up");
      return base::ok();
    });
    note("after");
    if (setup_fails) {
      EXPECT_EQ(code, 101);
      EXPECT_THAT(seen, ElementsAre("setup", "exit", "after"));
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_THAT(seen, ElementsAre("setup", "task marked", "exit", "after"));
    }
  }
}

// Waiting for the pool's tasks is a blocking call: on the window thread it
// ends the program.
TEST(WindowShellThreadDeathTest, PoolShutdownOnTheWindowThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BlockingPool pool;
        base::WindowThreadScope window;
        pool.shutdown();
      },
      "must not run on the window thread");
}

}  // namespace
}  // namespace zelqa::shell
