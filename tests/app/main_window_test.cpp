#include "app/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "os/environment.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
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
  EXPECT_THAT(view.spec.init_scripts, ElementsAre(shell::bridge_init_script(), startup_script(startup_intro_flag())));
  EXPECT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
              testing::FailsWith(::testing::HasSubstr("already exists")));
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

}  // namespace
}  // namespace zelqa::app
