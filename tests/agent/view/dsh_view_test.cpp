// The agent view on the headless shell: its making, its placement from the
// front end's rectangle, its page scripts, the commands that talk to its page,
// and its navigation filter with the events and outside links it produces.
#include "agent/view/dsh_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/files/files_server.h"
#include "agent/launch/agent_host.h"
#include "agent/view/dsh_navigation_filter.h"
#include "agent/view/dsh_view_commands.h"
#include "agent/view/dsh_view_scripts.h"
#include "app/account_session.h"
#include "app/main_window.h"
#include "app/paths.h"
#include "command/command_test_support.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::view {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// What each of these commands answers.
auto AnswersNull() { return zelqa::testing::HoldsValue(::testing::Eq(nlohmann::ordered_json(nullptr))); }

constexpr shell::Rect kParked{-20000, -20000, 1, 1};
const std::string kAgentUrl = "http://127.0.0.1:4321/";

// Every link the filter handed to the system's handler.
class RecordingOpener : public os::Opener {
 public:
  base::Result<void> open_path(std::string_view) override { return base::fail("no paths here"); }
  base::Result<void> open_url(std::string_view url) override {
    std::lock_guard lock(mutex_);
    urls_.emplace_back(url);
    return base::ok();
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

class DshViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<zelqa::testing::ShellHarness>(zelqa::testing::headless_backend(backend_),
                                                              [](shell::WindowShell&) {});
    ASSERT_EQ(harness_->error(), "");
    ASSERT_TRUE(harness_->on_main([&] {
      return shell().create_window({.label = "main", .title = "Zelqa", .inner_size = {1240, 720}}).has_value();
    }));
    // The "ui" view hears the events, as the front end does.
    ASSERT_TRUE(harness_->on_main([&] {
      return shell().add_web_view("main", {.label = "ui", .url = ""}).has_value();
    }));
    register_dsh_view_commands(
        table_, [this] { return &shell(); }, agent_, temp_.path() / "logs");
  }

  void TearDown() override { harness_.reset(); }

  shell::WindowShell& shell() { return harness_->shell(); }
  DshViewHost host() { return {&shell(), agent_, opener_}; }

  command::CommandAnswer call(std::string name, json args) {
    command::testing::Answers answers;
    table_.dispatch(command::CommandCall{"ui", std::move(name), std::move(args), answers.responder()},
                    command::testing::inline_runner());
    // What the command posted to the window thread has run once this returns.
    harness_->on_main([] { return true; });
    return answers.only();
  }

  std::optional<shell::HeadlessWebView> view() {
    return harness_->on_main([&]() -> std::optional<shell::HeadlessWebView> {
      const auto& views = backend_->web_views();
      const auto it = views.find("dsh");
      if (it == views.end()) return std::nullopt;
      return it->second;
    });
  }

  void create(const std::optional<std::filesystem::path>& logs = std::nullopt) {
    create_dsh_view(host(), temp_.path(), kAgentUrl, logs);
    harness_->on_main([] { return true; });
  }

  // The events the "ui" page received, as bridge deliveries.
  std::vector<std::string> ui_deliveries() {
    return harness_->on_main([&] { return backend_->web_views().at("ui").evaluated_scripts; });
  }

  zelqa::testing::TempDir temp_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<zelqa::testing::ShellHarness> harness_;
  std::shared_ptr<launch::AgentHost> agent_ = std::make_shared<launch::AgentHost>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  command::CommandTable table_;
};

json rect_json(double x, double y, double w, double h) { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }

// The view is made in the account's "webview-dsh" folder with the four page
// scripts last and in order; while the stored rectangle is zero it is added
// at (0, 0), 1 by 1, and the placement right after parks it.
TEST_F(DshViewTest, MadeWithItsFolderAndScriptsAndParkedWhileTheRectangleIsZero) {
  create();
  const auto made = view();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->window_label, "main");
  EXPECT_EQ(made->spec.url, kAgentUrl);
  EXPECT_EQ(made->spec.data_dir, temp_.path() / "webview-dsh");
  EXPECT_EQ(made->spec.bounds, (shell::Rect{0, 0, 1, 1}));
  EXPECT_TRUE(made->spec.has_navigation_filter);
  // Right-click offers what the front end's view offers: no Back, Reload or Stop.
  EXPECT_EQ(made->spec.context_menu, shell::ContextMenu::EditingOnly);
  const auto& scripts = made->spec.init_scripts;
  ASSERT_GE(scripts.size(), 4u);
  const std::vector<std::string> last_four(scripts.end() - 4, scripts.end());
  const auto& own = dsh_view_init_scripts();
  EXPECT_THAT(last_four, ElementsAre(own[0], own[1], own[2], own[3]));
  EXPECT_THAT(own[3], ::testing::HasSubstr("__zelqaApprovalRequested"));
  EXPECT_EQ(made->bounds, kParked);
  EXPECT_FALSE(made->visible);
}

// Until the agent's page paints, the new view shows the background of the
// user's theme (the desktop's for any setting but "light" and "dark"), never
// the engine's white.
TEST_F(DshViewTest, ShowsTheThemesBackgroundBeforeItsPageDraws) {
  struct Case {
    const char* theme;
    bool system_dark;
    shell::Color expected;
  };
  const Case cases[] = {{"dark", false, app::kDarkPageBackground},
                        {"light", true, app::kLightPageBackground},
                        {"system", true, app::kDarkPageBackground},
                        {"system", false, app::kLightPageBackground}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme) +
                 (c.system_dark ? " on a dark desktop" : " on a light desktop"));
    harness_->on_main([&] {
      backend_->set_system_prefers_dark(c.system_dark);
      harness_->shell().close_web_view("dsh");
      return true;
    });
    ASSERT_TRUE(harness_->wait_until([&] { return !backend_->web_views().contains("dsh"); }));
    create_dsh_view(host(), temp_.path(), kAgentUrl, std::nullopt, c.theme);
    ASSERT_TRUE(harness_->wait_until([&] { return backend_->web_views().contains("dsh"); }));
    EXPECT_EQ(view()->spec.background, c.expected);
  }
}

// A second start moves the one view to the new address and places it anew.
TEST_F(DshViewTest, ASecondStartNavigatesTheViewItHas) {
  create();
  agent_->set_dsh_bounds({{10, 20, 300, 400}, true});
  create_dsh_view(host(), temp_.path(), "http://127.0.0.1:5555/", std::nullopt);
  ASSERT_TRUE(harness_->wait_until([&] { return backend_->web_views().at("dsh").url == "http://127.0.0.1:5555/"; }));
  const auto moved = view();
  EXPECT_EQ(moved->spec.url, kAgentUrl);
  EXPECT_EQ(moved->bounds, (shell::Rect{10, 20, 300, 400}));
  EXPECT_TRUE(moved->visible);
}

// With KAVREL_NO_DSH_VIEW set, even to nothing, there is no view; the
// rectangle is still stored.
TEST_F(DshViewTest, TheSwitchKeepsTheViewAwayButTheRectangleIsStored) {
  zelqa::testing::ScopedEnv env{{"KAVREL_NO_DSH_VIEW", ""}};
  create();
  EXPECT_FALSE(view());
  EXPECT_THAT(call("dsh_bounds", {{"rect", rect_json(1, 2, 3, 4)}, {"visible", true}}), AnswersNull());
  EXPECT_EQ(agent_->dsh_bounds().rect, (shell::Rect{1, 2, 3, 4}));
  EXPECT_TRUE(agent_->dsh_bounds().visible);
}

// Placement by the rectangle and the flag: only visible and wider than
// nothing places the view (height 0 included); everything else parks it.
TEST_F(DshViewTest, PlacementFollowsTheRectangleAndTheFlag) {
  create();
  struct Case {
    const char* name;
    json rect;
    bool visible;
    shell::Rect bounds;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"placed", rect_json(240, 56, 960, 600.5), true, {240, 56, 960, 600.5}, true},
      {"zero and hidden", rect_json(0, 0, 0, 0), false, kParked, false},
      {"visible, width 0", rect_json(240, 56, 0, 600), true, kParked, false},
      {"visible, width below 0", rect_json(240, 56, -5, 600), true, kParked, false},
      {"visible, height 0", rect_json(240, 56, 960, 0), true, {240, 56, 960, 0}, true},
      {"hidden with a rectangle", rect_json(240, 56, 960, 600), false, kParked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(call("dsh_bounds", {{"rect", c.rect}, {"visible", c.visible}}), AnswersNull());
    const auto placed = view();
    EXPECT_EQ(placed->bounds, c.bounds);
    EXPECT_EQ(placed->visible, c.shown);
  }
}

// A bad rectangle is refused by the argument decoding and stores nothing.
TEST_F(DshViewTest, ABadRectangleIsRefused) {
  agent_->set_dsh_bounds({{1, 1, 1, 1}, true});
  for (const json& rect : {json{{"x", 1}, {"y", 2}, {"width", 3}}, json("0,0,1,1"),
                           json{{"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}}) {
    SCOPED_TRACE(rect.dump());
    const auto answer = call("dsh_bounds", {{"rect", rect}, {"visible", true}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_THAT(answer.error().message, ::testing::HasSubstr("rect"));
  }
  EXPECT_EQ(agent_->dsh_bounds().rect, (shell::Rect{1, 1, 1, 1}));
}

// Overlapping calls: the view ends where the rectangle stored last says.
TEST_F(DshViewTest, OverlappingCallsLeaveTheNewestRectangle) {
  create();
  std::vector<std::thread> callers;
  for (int i = 1; i <= 8; ++i) {
    callers.emplace_back([&, i] {
      command::testing::Answers answers;
      table_.dispatch(command::CommandCall{"ui", "dsh_bounds", {{"rect", rect_json(i, i, 100 * i, 50 * i)}, {"visible", true}},
                                           answers.responder()},
                      command::testing::inline_runner());
    });
  }
  for (auto& caller : callers) caller.join();
  harness_->on_main([] { return true; });
  const launch::DshBounds stored = agent_->dsh_bounds();
  EXPECT_GT(stored.rect.width, 0);
  EXPECT_EQ(view()->bounds, stored.rect);
  EXPECT_TRUE(view()->visible);
}

// The page context: files address and folders only with the view; folders
// registered only for text values and only with the files server running;
// `files` null without it.
TEST_F(DshViewTest, ContextRegistersTextFoldersAndSetsThePageObject) {
  const zelqa::testing::TempDir projects;
  std::filesystem::create_directories(projects / "a");
  const std::string folder = (projects / "a").string();
  const json workspaces = {{"A", folder}, {"N", 5}, {"Null", nullptr}, {"L", json::array({folder + "x"})}};
  auto server = files::start_files_server({}, [] { return true; });
  ASSERT_TRUE(server);

  // No view: nothing registered, nothing evaluated.
  agent_->set_files_server(server);
  EXPECT_THAT(call("dsh_set_context", {{"workspaces", workspaces}}), AnswersNull());
  EXPECT_THAT(server->roots(), IsEmpty());

  create();
  agent_->set_files_server(nullptr);
  EXPECT_THAT(call("dsh_set_context", {{"workspaces", workspaces}}), AnswersNull());
  EXPECT_THAT(server->roots(), IsEmpty());
  agent_->set_files_server(server);
  EXPECT_THAT(call("dsh_set_context", {{"workspaces", workspaces}}), AnswersNull());
  EXPECT_THAT(server->roots(), ElementsAre(folder));
  EXPECT_THAT(call("dsh_set_context", {{"workspaces", "not an object"}}), AnswersNull());

  const std::string ws = workspaces.dump();
  EXPECT_THAT(view()->evaluated_scripts,
              ElementsAre("window.__kavrel = Object.assign(window.__kavrel || {}, { files: null, ws: " + ws + " });",
                          "window.__kavrel = Object.assign(window.__kavrel || {}, { files: \"" + server->base_url() +
                              "\", ws: " + ws + " });",
                          "window.__kavrel = Object.assign(window.__kavrel || {}, { files: \"" + server->base_url() +
                              "\", ws: \"not an object\" });"));
}

// The page context's folder checks run on the blocking pool: the window
// thread only finds the view and hands the folders back to the pool, so a
// folder that hangs on the disk cannot freeze the window.
TEST_F(DshViewTest, ContextChecksFoldersOnTheBlockingPoolNotTheWindowThread) {
  const zelqa::testing::TempDir projects;
  std::filesystem::create_directories(projects / "a");
  const std::string folder = (projects / "a").string();
  const json workspaces = {{"A", folder}};
  auto server = files::start_files_server({}, [] { return true; });
  ASSERT_TRUE(server);
  agent_->set_files_server(server);
  create();

  command::testing::HeldTasks pool;
  command::testing::Answers answers;
  table_.dispatch(
      command::CommandCall{
          "ui", "dsh_set_context", {{"workspaces", workspaces}}, answers.responder()},
      pool.runner());
  EXPECT_THAT(answers.only(), AnswersNull());
  // The window thread has looked the view up: nothing checked or registered
  // there, one task waits for the pool.
  harness_->on_main([] { return true; });
  EXPECT_THAT(server->roots(), IsEmpty());
  ASSERT_EQ(pool.size(), 1U);
  EXPECT_THAT(view()->evaluated_scripts, IsEmpty());

  // The pool (this thread, never the window's) checks and registers, then
  // the page gets its object.
  ASSERT_FALSE(shell().is_main_thread());
  pool.run_one();
  EXPECT_THAT(server->roots(), ElementsAre(folder));
  harness_->on_main([] { return true; });
  EXPECT_THAT(view()->evaluated_scripts,
              ElementsAre("window.__kavrel = Object.assign(window.__kavrel || {}, { files: \"" +
                          server->base_url() + "\", ws: " + workspaces.dump() + " });"));
}

// The scripts the other commands evaluate, data always as JSON; nothing
// without the view, and every command answers null either way.
TEST_F(DshViewTest, PageCommandsEvaluateOnlyInTheView) {
  const json reasoning = {{"sessionId", "s-1"}, {"levels", {"low", "high"}}, {"error", "</script>'\"\u2028"}};
  const std::vector<std::pair<std::string, json>> calls = {
      {"dsh_set_reasoning", {{"value", reasoning}}},
      {"dsh_reload", json::object()},
      {"dsh_open_session", {{"sessionId", "s-\"2"}}},
  };
  for (const auto& [name, args] : calls) EXPECT_THAT(call(name, args), AnswersNull()) << name;
  create();
  for (const auto& [name, args] : calls) EXPECT_THAT(call(name, args), AnswersNull()) << name;
  EXPECT_THAT(view()->evaluated_scripts,
              ElementsAre("window.dispatchEvent(new CustomEvent('zelqa-reasoning',{detail:" + reasoning.dump() + "}));",
                          "location.reload()",
                          "(" + std::string(open_chat_session_function()) + ")(\"s-\\\"2\")"));
  EXPECT_THAT(std::string(open_chat_session_function()), ::testing::StartsWith("// "));
}

// Asking for the composer gives the view the keyboard and runs the focus
// script with the conversation last asked for (nothing before one was);
// every finished load of the view looks for a wish kept for it (before it
// reopens the wanted conversation); other views' loads and started loads run
// nothing; without the view nothing happens. The page's plug-in command asks
// the same, for the front end's view only.
TEST_F(DshViewTest, ComposerFocusGoesToTheViewAndOutlastsItsReloads) {
  const auto focus = [](const std::string& argument) {
    return "(" + std::string(focus_composer_function()) + ")(" + argument + ")";
  };
  const std::string open = "(" + std::string(open_chat_session_function()) + ")(\"s-1\")";
  agent_->set_wanted_session("s-1");
  focus_dsh_composer(shell(), *agent_);
  harness_->on_main([] { return true; });
  EXPECT_FALSE(view());
  create();
  agent_->set_wanted_session(std::nullopt);
  focus_dsh_composer(shell(), *agent_);
  harness_->on_main([] { return true; });
  EXPECT_EQ(view()->focuses, 0) << "no conversation was asked for";
  agent_->set_wanted_session("s-1");
  focus_dsh_composer(shell(), *agent_);
  harness_->on_main([] { return true; });
  EXPECT_EQ(view()->focuses, 1);
  EXPECT_THAT(view()->evaluated_scripts, ElementsAre(focus("\"s-1\"")));
  EXPECT_EQ(harness_->on_main([&] { return backend_->web_views().at("ui").focuses; }), 0);

  harness_->on_main([&] {
    on_dsh_page_load(shell(), *agent_, "dsh", {shell::PageLoadKind::Started, kAgentUrl});
    on_dsh_page_load(shell(), *agent_, "ui", {shell::PageLoadKind::Finished, kAgentUrl});
    on_dsh_page_load(shell(), *agent_, "dsh", {shell::PageLoadKind::Finished, kAgentUrl});
    return true;
  });
  EXPECT_THAT(view()->evaluated_scripts, ElementsAre(focus("\"s-1\""), focus("null"), open));
  EXPECT_EQ(view()->focuses, 1);

  register_dsh_view_plugin(shell(), agent_);
  agent_->set_wanted_session("s-\"2");
  std::vector<std::string> answers;
  for (const char* label : {"dsh", "ui"}) {
    harness_->on_main([&] {
      backend_->page_posts(label, json{{"id", 1}, {"cmd", kFocusComposerCommand}}.dump() + "\n{}");
      return true;
    });
    harness_->on_main([] { return true; });
    answers.push_back(harness_->on_main([&] {
      const auto& delivered = backend_->web_views().at(label).evaluated_scripts;
      return delivered.empty() ? std::string() : delivered.back();
    }));
  }
  EXPECT_THAT(answers[0], ::testing::HasSubstr("FORBIDDEN"));
  EXPECT_EQ(view()->focuses, 2) << "only the front end's request moved the keyboard";
  EXPECT_EQ(view()->evaluated_scripts.back(), focus("\"s-\\\"2\""));
}

// The trace lines of a placement: the stored numbers in their shortest form,
// never the parking place.
TEST_F(DshViewTest, TraceLinesShowTheStoredRectangle) {
  app::AppPaths paths;
  paths.root = temp_.path();
  paths.logs = temp_.path() / "logs";
  std::filesystem::create_directories(paths.logs);
  create(paths.logs);
  EXPECT_THAT(call("dsh_bounds", {{"rect", rect_json(0, 0, 0, 0)}, {"visible", false}}), AnswersNull());
  EXPECT_THAT(call("dsh_bounds", {{"rect", rect_json(12.5, 56, 960, 600)}, {"visible", true}}), AnswersNull());
  const std::string log = zelqa::testing::read_text(paths.logs / "trace.log");
  EXPECT_EQ(log,
            "layout_dsh visible=false rect=(0,0,0,0)\n"
            "layout_dsh finished visible=false\n"
            "dsh_bounds x=0 y=0 w=0 h=0 visible=false\n"
            "layout_dsh visible=false rect=(0,0,0,0)\n"
            "layout_dsh finished visible=false\n"
            "dsh_bounds x=12.5 y=56 w=960 h=600 visible=true\n"
            "layout_dsh visible=true rect=(12.5,56,960,600)\n"
            "layout_dsh finished visible=true\n");
}

// Ordered: an event's payload compares equal only with its keys in the same order.
struct Recorded {
  std::vector<nlohmann::ordered_json> events;
  std::vector<std::string> opened;
};

DshNavigationActions recording(Recorded& into) {
  return {
      .emit =
          [&into](nlohmann::ordered_json payload) { into.events.push_back(std::move(payload)); },
      .open_external = [&into](std::string_view url) { into.opened.emplace_back(url); },
  };
}

// The filter's table: the three special paths on 127.0.0.1 over http become
// events and are refused; other loopback pages and about: load; web links
// leave for the browser; other schemes are refused and go nowhere.
TEST(DshNavigationFilter, TurnsSpecialPathsIntoEventsAndSendsWebLinksOut) {
  const std::string path_8192(8192, 'p');
  const std::string session_128(128, 's');
  struct Case {
    std::string url;
    bool allowed;
    std::vector<nlohmann::ordered_json> events;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4321/__zelqa_billing", false, {{{"type", "billing-required"}}}, {}},
      {"http://127.0.0.1/__zelqa_billing?x=1", false, {{{"type", "billing-required"}}}, {}},
      {"https://127.0.0.1:4321/__zelqa_billing", true, {}, {}},
      {"http://127.0.0.1:4321/__zelqa_billing/more", true, {}, {}},
      {"http://127.0.0.1:9/__zelqa_figure?path=%2Fhome%2Fa+b%2Ffig.svg", false,
       {{{"type", "figure-chat-import"}, {"path", "/home/a b/fig.svg"}}}, {}},
      {"http://127.0.0.1:9/__zelqa_figure?path=" + path_8192, false,
       {{{"type", "figure-chat-import"}, {"path", path_8192}}}, {}},
      {"http://127.0.0.1:9/__zelqa_figure?path=" + path_8192 + "p", false, {}, {}},
      {"http://127.0.0.1:9/__zelqa_figure?path=first&path=second", false,
       {{{"type", "figure-chat-import"}, {"path", "first"}}}, {}},
      {"http://127.0.0.1:9/__zelqa_figure?path=" + path_8192 + "p&path=short", false, {}, {}},
      {"http://127.0.0.1:9/__zelqa_figure?other=1", false, {}, {}},
      {"http://127.0.0.1:9/__zelqa_mode?session=s1&effort=high", false,
       {{{"type", "reasoning-request"}, {"sessionId", "s1"}, {"effort", "high"}}}, {}},
      {"http://127.0.0.1:9/__zelqa_mode?session=s1&effort=medium", false, {}, {}},
      {"http://127.0.0.1:9/__zelqa_mode?session=first&session=second&effort=none", false,
       {{{"type", "reasoning-request"}, {"sessionId", "second"}, {"effort", "none"}}}, {}},
      {"http://127.0.0.1:9/__zelqa_mode?session=" + session_128 + "&effort=max", false,
       {{{"type", "reasoning-request"}, {"sessionId", session_128}, {"effort", "max"}}}, {}},
      {"http://127.0.0.1:9/__zelqa_mode?session=" + session_128 + "s&effort=max", false, {}, {}},
      {"http://127.0.0.1:9/__zelqa_mode?effort=low", false, {}, {}},
      {"http://127.0.0.1:4321/", true, {}, {}},
      {"ws://127.0.0.1:4321/api/events", true, {}, {}},
      {"about:blank", true, {}, {}},
      {"http://localhost:4321/", false, {}, {"http://localhost:4321/"}},
      {"https://example.org/docs?q=1", false, {}, {"https://example.org/docs?q=1"}},
      {"file:///etc/passwd", false, {}, {}},
      {"javascript:alert(1)", false, {}, {}},
      {"mailto:someone@example.org", false, {}, {}},
      {"not a url", false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 120));
    Recorded recorded;
    EXPECT_EQ(dsh_navigation_filter(c.url, recording(recorded)), c.allowed);
    EXPECT_THAT(recorded.events, ElementsAreArray(c.events));
    EXPECT_THAT(recorded.opened, ElementsAreArray(c.opened));
  }
}

// The view's filter is the one above: events reach the pages as "event",
// outside links the opener, and a refused navigation never loads.
TEST_F(DshViewTest, TheViewsNavigationsGoThroughTheFilter) {
  create();
  ASSERT_TRUE(harness_->wait_until([&] { return backend_->web_views().at("dsh").url == kAgentUrl; }));
  EXPECT_FALSE(harness_->on_main([&] { return backend_->page_loads("dsh", "http://127.0.0.1:4321/__zelqa_billing"); }));
  EXPECT_FALSE(harness_->on_main([&] { return backend_->page_loads("dsh", "https://example.org/"); }));
  EXPECT_FALSE(harness_->on_main([&] { return backend_->page_loads("dsh", "file:///etc/passwd"); }));
  EXPECT_EQ(view()->url, kAgentUrl);
  EXPECT_THAT(opener_->urls(), ElementsAre("https://example.org/"));
  const auto deliveries = ui_deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_THAT(deliveries[0], ::testing::HasSubstr("\"billing-required\""));
}

// Closing the view by label: it is gone, its label is free for the next
// start, and closing again or closing an unknown label does nothing.
TEST_F(DshViewTest, ClosedByLabelAndMadeAnewOnTheNextStart) {
  create();
  ASSERT_TRUE(view());
  shell().close_web_view("dsh");
  shell().close_web_view("dsh");
  shell().close_web_view("nothing");
  EXPECT_FALSE(view());
  EXPECT_TRUE(harness_->on_main([&] { return backend_->web_views().contains("ui"); }));
  create();
  EXPECT_TRUE(view());
}

}  // namespace
}  // namespace zelqa::agent::view
