#include "app/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/appearance.h"
#include "os/environment.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using ::testing::ElementsAre;

// Only the value "1" skips the intro, and the variable is gone afterwards in
// every case.
TEST(StartupIntroValue, ReadsAndRemovesTheVariable) {
  struct Case {
    std::optional<std::string> value;
    bool skip;
  };
  const std::vector<Case> cases = {{"1", true},  {std::nullopt, false}, {"", false},  {"0", false},
                                   {"2", false}, {"yes", false},        {"1 ", false}, {" 1", false},
                                   {"true", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) os::set_env(kSkipStartupIntroVariable, *c.value); else os::unset_env(kSkipStartupIntroVariable);
    const auto value = compute_startup_intro_value();
    EXPECT_EQ(value["skipIntro"], c.skip);
    EXPECT_EQ(os::get_env(kSkipStartupIntroVariable), std::nullopt);
  }
}

// The value is {"id", "skipIntro"} in that order, the id a fresh lower-case
// version-4 UUID each time it is computed; the script embeds it compactly.
TEST(StartupIntroValue, FormAndScript) {
  const auto first = compute_startup_intro_value();
  const auto second = compute_startup_intro_value();
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), v4));
  EXPECT_NE(first["id"], second["id"]);
  EXPECT_EQ(startup_script(first),
            "window.__ZELQA_STARTUP__={\"id\":\"" + first["id"].get<std::string>() + "\",\"skipIntro\":false};");
}

// Concurrent first calls all get the one value of the process.
TEST(StartupIntroValue, OneValuePerProcess) {
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = startup_intro_flag()["id"].get<std::string>(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(&startup_intro_flag(), &startup_intro_flag());
}

// The main window and its "ui" view, with every defaulted value, on a headless shell.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_),
        [this](shell::WindowShell& s) {
          s.set_page_load_hook([this, &s](const std::string& label, const shell::PageLoadEvent& event) {
            on_page_load(s, label, event, logs_);
          });
        });
    ASSERT_EQ(harness_->error(), "");
  }

  std::string trace() {
    std::ifstream in(temp_ / "logs" / "trace.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir temp_;
  std::optional<std::filesystem::path> logs_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<testing::ShellHarness> harness_;
};

// Window "main" titled "Zelqa", 1240 by 720, at least 960 by 600; view "ui"
// fills it, shows the embedded index.html with the start-up script after the
// bridge, and keeps its data in "webview-ui" of the account folder.
TEST_F(MainWindowTest, CreatesTheWindowAndTheUiView) {
  ASSERT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
              testing::Succeeds());
  const auto [window, view] = harness_->on_main([&] {
    return std::make_pair(backend_->windows().at("main"), backend_->web_views().at("ui"));
  });
  EXPECT_EQ(window.options.title, "Zelqa");
  EXPECT_EQ(window.options.inner_size, (shell::Size{1240, 720}));
  EXPECT_EQ(window.options.min_inner_size, (shell::Size{960, 600}));
  EXPECT_EQ(view.window_label, "main");
  EXPECT_EQ(view.spec.url, "zelqa://app/index.html");
  EXPECT_TRUE(view.spec.fill_window);
  EXPECT_EQ(view.bounds, (shell::Rect{0, 0, 1240, 720}));
  EXPECT_EQ(view.spec.data_dir, temp_.path() / "webview-ui");
  EXPECT_THAT(view.spec.init_scripts,
              ElementsAre(shell::bridge_init_script(), shell::drag_region_script(),
                          startup_script(startup_intro_flag()),
                          appearance_script({.theme = "system", .language = "system"}),
                          theme_script(false)));
  // The page draws the one title bar; the browser's own menu stays out.
  EXPECT_FALSE(window.options.decorated);
  EXPECT_EQ(window.options.placement, std::nullopt);
  EXPECT_EQ(view.spec.context_menu, shell::ContextMenu::EditingOnly);
  EXPECT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
              testing::FailsWith(::testing::HasSubstr("already exists")));
}

// The window and the view show the theme's background before the page
// draws, and the page gets the theme's mark before its own scripts: the
// setting "light" or "dark" as it stands, anything else the desktop's theme.
TEST_F(MainWindowTest, FirstFrameHasTheThemesBackground) {
  struct Case {
    const char* setting;
    bool system_dark;
    bool dark;
  };
  const Case cases[] = {{"dark", false, true},   {"light", true, false}, {"system", true, true},
                        {"system", false, false}, {"", true, true},       {"Dark", false, false}};
  // A second window keeps the loop running while "main" is made afresh.
  harness_->on_main([&] { must(backend_->create_window({.label = "other"}), "a second window"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + (c.system_dark ? " on a dark desktop" : " on a light desktop"));
    const auto [window, view] = harness_->on_main([&] {
      backend_->set_system_prefers_dark(c.system_dark);
      if (backend_->has_window("main")) must(backend_->close_window("main"), "closed");
      must(create_main_window(harness_->shell(), temp_.path(),
                              {.theme = c.setting, .language = "zh"}),
           "the window");
      return std::make_pair(backend_->windows().at("main"), backend_->web_views().at("ui"));
    });
    const shell::Color expected = c.dark ? kDarkPageBackground : kLightPageBackground;
    EXPECT_EQ(window.options.background, expected);
    EXPECT_EQ(view.spec.background, expected);
    EXPECT_EQ(view.spec.init_scripts.back(), theme_script(c.dark));
    // The page gets the settings' look as well, for the gate that has no
    // settings to read.
    EXPECT_EQ(view.spec.init_scripts.end()[-2],
              appearance_script({.theme = c.setting, .language = "zh"}));
    EXPECT_EQ(page_background(c.setting, c.system_dark), expected);
  }
  EXPECT_EQ(theme_script(true), "if (document.documentElement) document.documentElement.dataset.theme = 'dark';");
}

// The two colours are the page's own "--bg" of its light and dark themes.
TEST(MainWindowColours, AreThePagesBackgrounds) {
  std::ifstream in(zelqa::testing::source_path("frontend/src/styles/base.css"));
  std::stringstream css;
  css << in.rdbuf();
  const std::string text = css.str();
  const auto token_in = [&](const std::string& block_start) {
    const auto block = text.find(block_start);
    if (block == std::string::npos) return std::string("(no block)");
    const auto at = text.find("--bg:", block);
    const auto end = text.find(';', at);
    if (at == std::string::npos || end == std::string::npos || text.find('}', block) < at) return std::string("(none)");
    std::string value = text.substr(at + 5, end - at - 5);
    value.erase(0, value.find_first_not_of(' '));
    return value;
  };
  const auto hex = [](shell::Color c) {
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", c.red, c.green, c.blue);
    return std::string(out);
  };
  EXPECT_EQ(token_in(":root {"), hex(kLightPageBackground));
  EXPECT_EQ(token_in(":root[data-theme='dark'] {"), hex(kDarkPageBackground));
}

// A window handed over by a restart opens where the old one was.
TEST_F(MainWindowTest, OpensWhereItIsPlaced) {
  const shell::WindowPlacement placement{{140, 90, 1010, 640}, true};
  const auto window = harness_->on_main([&] {
    must(create_main_window(harness_->shell(), temp_.path(), {.placement = placement}), "the window");
    return backend_->windows().at("main");
  });
  EXPECT_EQ(window.options.placement, placement);
  EXPECT_EQ(window.options.min_inner_size, (shell::Size{960, 600}));
  EXPECT_THAT(harness_->on_main([&] { return harness_->shell().window_placement("main"); }),
              testing::HoldsValue(placement));
}

// Page loads of every view are logged as "page_load <label> Started|Finished
// <url>" once the logs folder is known, and not before.
TEST_F(MainWindowTest, PageLoadsAreTraced) {
  std::filesystem::create_directories(temp_ / "logs");
  ASSERT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
              testing::Succeeds());
  harness_->wait_until([&] { return backend_->web_views().at("ui").url == "zelqa://app/index.html"; });
  EXPECT_EQ(trace(), "");
  harness_->on_main([&] {
    logs_ = temp_ / "logs";
    (void)harness_->shell().add_web_view("main", {.label = "dsh", .url = "http://127.0.0.1:4000/"});
  });
  harness_->shell().navigate("ui", "zelqa://app/index.html");
  ASSERT_TRUE(harness_->wait_until([&] {
    const std::string text = trace();
    return std::count(text.begin(), text.end(), '\n') == 4;
  }));
  const std::string text = trace();
  EXPECT_NE(text.find("page_load dsh Started http://127.0.0.1:4000/\npage_load dsh Finished http://127.0.0.1:4000/\n"),
            std::string::npos);
  EXPECT_NE(text.find("page_load ui Started zelqa://app/index.html\npage_load ui Finished zelqa://app/index.html\n"),
            std::string::npos);
}

// A new page in "dsh" withdraws the attention request on "main"; "ui" does not.
TEST_F(MainWindowTest, DshLoadWithdrawsAttention) {
  ASSERT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
              testing::Succeeds());
  harness_->on_main([&] {
    (void)backend_->request_user_attention("main", shell::AttentionKind::Critical);
    backend_->page_loads("ui", "zelqa://app/index.html");
  });
  EXPECT_EQ(harness_->on_main([&] { return backend_->windows().at("main").attention; }), shell::AttentionKind::Critical);
  harness_->on_main([&] {
    (void)harness_->shell().add_web_view("main", {.label = "dsh"});
    backend_->page_loads("dsh", "http://127.0.0.1:4000/");
  });
  EXPECT_TRUE(harness_->wait_until([&] { return !backend_->windows().at("main").attention.has_value(); }));
}

// The page learns when window "main" is maximised or restored, and a page
// that loads while it is maximised learns it then; other windows, other
// events and a page loaded in a restored window tell it nothing.
TEST_F(MainWindowTest, TellsThePageWhetherTheWindowIsMaximised) {
  ASSERT_THAT(
      harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
      testing::Succeeds());
  harness_->wait_until(
      [&] { return backend_->web_views().at("ui").url == "zelqa://app/index.html"; });
  const auto told = [&](bool maximized) {
    nlohmann::ordered_json payload;
    payload["maximized"] = maximized;
    return shell::bridge_delivery_script_for(
        shell::dump_json(shell::event_message(kWindowStateEvent, std::move(payload))));
  };
  const auto scripts = [&] {
    return harness_->on_main([&] { return backend_->web_views().at("ui").evaluated_scripts; });
  };
  const std::size_t before = scripts().size();
  harness_->on_main([&] {
    auto& shell = harness_->shell();
    report_window_state(shell, "other", shell::WindowEvent::Maximized);
    report_window_state(shell, "main", shell::WindowEvent::Focused);
    backend_->page_loads("ui", "zelqa://app/index.html");
    report_window_state(shell, "main", shell::WindowEvent::Maximized);
    report_window_state(shell, "main", shell::WindowEvent::Restored);
    (void)backend_->maximize_window("main");
    backend_->page_loads("ui", "zelqa://app/index.html");
  });
  // The condition runs on the window thread already.
  ASSERT_TRUE(harness_->wait_until(
      [&] { return backend_->web_views().at("ui").evaluated_scripts.size() >= before + 3; }));
  const auto seen = scripts();
  EXPECT_THAT(std::vector(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              ElementsAre(told(true), told(false), told(true)));
}

}  // namespace
}  // namespace zelqa::app
