// The GTK/WebKitGTK backend under a real display (Xvfb): real pages run the
// bridge script and call back through it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "base/thread_role.h"
#include "shell/bridge_protocol.h"
#include "shell/gtk_module.h"
#include "shell/window_shell.h"
#include "shell_harness.h"
#include "test_commands.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::shell {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Recorder;
using testing::ShellHarness;

// A GTK shell with window "main", "ui" filling it and "dsh" over part of it,
// both on the embedded page, each with its own data folder.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<ShellHarness>([] { return load_gtk_backend(); },
                                              [this](WindowShell& shell) {
                                                testing::install_test_commands(shell, reports_);
                                                shell.set_page_load_hook([this](const std::string& label,
                                                                                const PageLoadEvent& event) {
                                                  loads_.add(label + " " + page_load_kind_name(event.kind) + " " +
                                                             event.url);
                                                });
                                              });
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&]() -> base::Result<void> {
      auto& shell = harness_->shell();
      TRY(shell.create_window({.label = "main", .title = "Zelqa", .inner_size = {1240, 720}}));
      TRY(shell.add_web_view("main", {.label = "ui",
                                      .url = "zelqa://app/index.html",
                                      .data_dir = temp_ / "webview-ui",
                                      .fill_window = true,
                                      .navigation_filter = [this](const std::string& url) {
                                        navigations_.add(url);
                                        return url.find("blocked") == std::string::npos;
                                      }}));
      return shell.add_web_view("main", {.label = "dsh",
                                         .url = "zelqa://app/index.html",
                                         .data_dir = temp_ / "webview-dsh",
                                         .bounds = {600, 0, 640, 360}});
    }),
                testing::Succeeds());
    ASSERT_TRUE(wait_for_load("ui Finished zelqa://app/index.html", 1));
    ASSERT_TRUE(wait_for_load("dsh Finished zelqa://app/index.html", 1));
  }

  bool wait_for_load(const std::string& line, std::size_t count) {
    // A busy machine can take long to start a web process.
    const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto items = loads_.items();
      if (static_cast<std::size_t>(std::count(items.begin(), items.end(), line)) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Calls a command from the page of `label`; the outcome comes back through a
  // second call, "report", tagged `tag`.
  void invoke_from_page(const std::string& label, const std::string& tag, const std::string& command,
                        const nlohmann::json& args) {
    const std::string t = dump_json(tag);
    harness_->shell().evaluate_script(
        label, "window.zelqa.invoke(" + dump_json(command) + ", " + dump_json(args) +
                   ").then(function (v) { return window.zelqa.invoke('report', {tag: " + t +
                   ", ok: true, value: v}); }, function (e) { return window.zelqa.invoke('report', {tag: " + t +
                   ", ok: false, value: e}); });");
  }

  // The reports carrying `tag`, once there are `count` of them.
  std::vector<nlohmann::json> reports_tagged(const std::string& tag, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
    std::vector<nlohmann::json> found;
    while (std::chrono::steady_clock::now() < deadline) {
      found.clear();
      for (const auto& r : reports_.items()) {
        if (r.value("tag", "") == tag) found.push_back(r);
      }
      if (found.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return found;
  }

  testing::TempDir temp_;
  Recorder<nlohmann::json> reports_;
  Recorder<std::string> loads_;
  Recorder<std::string> navigations_;
  std::unique_ptr<ShellHarness> harness_;
};

// A call from the page reaches the command and its answer or error text
// settles the page's promise, for every case the headless backend answers too.
TEST_F(GtkShellTest, InvokeRoundTripsFromThePage) {
  const auto cases = testing::invoke_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    invoke_from_page("ui", "case" + std::to_string(i), cases[i].command, cases[i].args);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto found = reports_tagged("case" + std::to_string(i), 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["ok"], cases[i].ok);
    EXPECT_EQ(found[0]["value"], cases[i].value);
  }
}

// Each view's calls carry its own label, even when page code posts a message
// that names another view.
TEST_F(GtkShellTest, CallsCarryTheLabelOfTheirView) {
  invoke_from_page("dsh", "dsh-label", "label", nlohmann::json::object());
  harness_->shell().evaluate_script(
      "dsh", R"(window.webkit.messageHandlers.zelqa.postMessage('{"id":999999,"cmd":"report","label":"ui"}\n{"tag":"forged","label":"ui"}');)");
  const auto label = reports_tagged("dsh-label", 1);
  ASSERT_EQ(label.size(), 1u);
  EXPECT_EQ(label[0]["value"], "dsh");
  ASSERT_EQ(reports_tagged("forged", 1).size(), 1u);
}

// Events reach the views they are sent to and no other; listeners can stop.
TEST_F(GtkShellTest, EventsReachListeners) {
  for (const char* label : {"ui", "dsh"}) {
    harness_->shell().evaluate_script(
        label, std::string("window.zelqa.listen('event', function (e) { window.zelqa.invoke('report', {tag: 'event-") +
                   label + "', value: e.payload}); });");
  }
  harness_->shell().emit("dsh", "event", {{"type", "only-dsh"}});
  harness_->shell().emit(kAllViews, "event", {{"type", "all"}});
  const auto dsh = reports_tagged("event-dsh", 2);
  const auto ui = reports_tagged("event-ui", 1);
  ASSERT_EQ(dsh.size(), 2u);
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_EQ(ui[0]["value"]["type"], "all");
  std::vector<nlohmann::json> dsh_types{dsh[0]["value"]["type"], dsh[1]["value"]["type"]};
  EXPECT_THAT(dsh_types, ::testing::UnorderedElementsAre("only-dsh", "all"));
}

// A channel passed in the arguments receives the command's messages.
TEST_F(GtkShellTest, ChannelsStreamToThePage) {
  harness_->shell().evaluate_script(
      "ui", "var c = new window.zelqa.Channel(function (m) { window.zelqa.invoke('report', {tag: 'chan', value: m}); });"
            "window.zelqa.invoke('stream', {onEvent: c}).then(function (v) { window.zelqa.invoke('report', {tag: 'end', value: v}); });");
  const auto messages = reports_tagged("chan", 3);
  ASSERT_EQ(messages.size(), 3u);
  std::vector<int> values;
  for (const auto& m : messages) values.push_back(m["value"].get<int>());
  EXPECT_THAT(values, ::testing::UnorderedElementsAre(0, 1, 2));
  const auto end = reports_tagged("end", 1);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["value"], "done");
}

// The embedded page is served with its content type, as a secure context.
TEST_F(GtkShellTest, EmbeddedFilesAreServedWithTheirTypes) {
  harness_->shell().evaluate_script(
      "ui", "Promise.all([fetch('zelqa://app/index.html'), fetch('zelqa://app/missing.js').then(function (r) { return r.status; }, function () { return 'failed'; })])"
            ".then(function (r) { return r[0].text().then(function (t) { window.zelqa.invoke('report', {tag: 'fetch', "
            "type: r[0].headers.get('content-type'), status: r[0].status, hasName: t.indexOf('<title>Zelqa</title>') >= 0, "
            "missing: r[1], secure: window.isSecureContext}); }); });");
  const auto found = reports_tagged("fetch", 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["type"], "text/html; charset=utf-8");
  EXPECT_EQ(found[0]["status"], 200);
  EXPECT_EQ(found[0]["hasName"], true);
  EXPECT_EQ(found[0]["missing"], "failed");
  EXPECT_EQ(found[0]["secure"], true);
}

// The navigation filter refuses a navigation: the page stays, no load is reported.
TEST_F(GtkShellTest, NavigationFilterRefusesNavigation) {
  harness_->shell().evaluate_script("ui", "location.href = 'zelqa://app/index.html?blocked=1';");
  ASSERT_TRUE(harness_->wait_until([&] {
    const auto urls = navigations_.items();
    return std::find(urls.begin(), urls.end(), "zelqa://app/index.html?blocked=1") != urls.end();
  }));
  harness_->shell().evaluate_script("ui", "location.href = 'zelqa://app/index.html?fine=1';");
  ASSERT_TRUE(wait_for_load("ui Finished zelqa://app/index.html?fine=1", 1));
  EXPECT_THAT(loads_.items(), Not(Contains(HasSubstr("blocked"))));
}

// The page's own storage lands in the view's data folder.
TEST_F(GtkShellTest, ViewsKeepDataInTheirOwnFolders) {
  harness_->shell().evaluate_script("dsh", "localStorage.setItem('k', 'v'); window.zelqa.invoke('report', {tag: 'stored'});");
  ASSERT_EQ(reports_tagged("stored", 1).size(), 1u);
  EXPECT_TRUE(harness_->wait_until([&] { return std::filesystem::exists(temp_ / "webview-dsh"); }));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "webview-ui" / "localstorage"));
}

// A view closed by label is gone for good: its page no longer calls in, the
// other view stays, and a new view may take the label again.
TEST_F(GtkShellTest, AViewClosedByLabelIsGoneAndItsLabelFree) {
  harness_->shell().close_web_view("dsh");
  harness_->shell().close_web_view("dsh");
  EXPECT_FALSE(harness_->on_main([&] { return harness_->shell().has_web_view("dsh"); }));
  EXPECT_TRUE(harness_->on_main([&] { return harness_->shell().has_web_view("ui"); }));
  invoke_from_page("ui", "still", "echo", {{"x", 1}});
  EXPECT_EQ(reports_tagged("still", 1).size(), 1u);
  ASSERT_THAT(harness_->on_main([&] {
    return harness_->shell().add_web_view("main", {.label = "dsh",
                                                   .url = "zelqa://app/index.html?again=1",
                                                   .data_dir = temp_ / "webview-dsh",
                                                   .bounds = {0, 0, 320, 200}});
  }),
              testing::Succeeds());
  EXPECT_TRUE(wait_for_load("dsh Finished zelqa://app/index.html?again=1", 1));
}

// The GTK loop's thread is marked as the window thread once the set-up has
// run, so a blocking call there ends the program at once; the set-up before
// the loop and other threads are not marked.
TEST(GtkShellThreadTest, TheLoopThreadIsTheWindowThread) {
  std::optional<bool> marked_before_loop;
  ShellHarness harness([] { return load_gtk_backend(); },
                       [&](WindowShell&) { marked_before_loop = base::is_window_thread(); });
  ASSERT_EQ(harness.error(), "");
  EXPECT_EQ(marked_before_loop, std::optional<bool>(false));
  EXPECT_TRUE(harness.on_main([] { return base::is_window_thread(); }));
  EXPECT_FALSE(base::is_window_thread());
}

}  // namespace
}  // namespace zelqa::shell
