// The main window under a real display (Xvfb): the embedded front end (the
// bundle the build made, served under the app scheme), its start-up value,
// the page-load trace lines, the minimum size and what is drawn.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

#include "app/main_window.h"
#include "shell/bridge_protocol.h"
#include "shell/gtk_module.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::app {
namespace {

using testing::Recorder;

GtkWindow* find_toplevel(const char* title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    if (gtk_window_get_title(window) != nullptr && std::string(gtk_window_get_title(window)) == title) found = window;
  }
  g_list_free(toplevels);
  return found;
}

// The web view inside `widget`, searched depth first.
WebKitWebView* find_web_view(GtkWidget* widget) {
  if (widget == nullptr) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* item = children; item != nullptr && found == nullptr; item = item->next) {
    found = find_web_view(GTK_WIDGET(item->data));
  }
  g_list_free(children);
  return found;
}

class MainWindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_ / "logs");
    harness_ = std::make_unique<testing::ShellHarness>(
        [] { return shell::load_gtk_backend(); },
        [this](shell::WindowShell& s) {
          s.set_page_load_hook([this, &s](const std::string& label, const shell::PageLoadEvent& event) {
            on_page_load(s, label, event, temp_ / "logs");
            loads_.add(label + " " + shell::page_load_kind_name(event.kind));
          });
          s.set_invoke_handler([this](std::string, std::string name, nlohmann::json args, shell::Responder r) {
            if (name == "report") reports_.add(std::move(args));
            // Nobody is signed in: the page shows its sign-in gate. Every other
            // command answers null, as a command with nothing to say does.
            if (name == "hub_status") {
              std::move(r).resolve(nlohmann::json{{"authenticated", false},
                                                  {"state", "reauth_required"},
                                                  {"hub", ""},
                                                  {"error", "UNAUTHORIZED: 已退出，请重新登录"},
                                                  {"errorCode", "unauthorized"}});
              return;
            }
            std::move(r).resolve(nullptr);
          });
        });
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
                testing::Succeeds());
    ASSERT_TRUE(wait_for_finished(1));
  }

  bool wait_for_finished(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto items = loads_.items();
      if (static_cast<std::size_t>(std::count(items.begin(), items.end(), "ui Finished")) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What the page holds once its own scripts have mounted it and its first
  // hub_status has been answered (asked again until then, for at most 20 s):
  // the start-up value the window put in before any page script, whether the
  // app drew into #root, and whether the sign-in gate's form is there.
  // Asks the page until it is ready; a script that ran before the page's
  // bridge was there is simply asked again.
  nlohmann::json page_report() {
    nlohmann::json last;
    const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t before = reports_.items().size();
      harness_->shell().evaluate_script(
          "ui",
          "window.zelqa.invoke('report', {value: window.__ZELQA_STARTUP__ || null, title: document.title, "
          "mounted: (document.querySelector('#root') || {childElementCount: 0}).childElementCount > 0, "
          "ready: document.documentElement.dataset.ready || null, "
          "gate: document.querySelector('form[data-testid=password-form]') !== null});");
      if (!reports_.wait_for(before + 1, std::chrono::seconds(5))) continue;
      last = reports_.items()[before];
      if (last["ready"] == "true" && last["gate"] == true) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  }

  std::string trace() {
    std::ifstream in(temp_ / "logs" / "trace.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir temp_;
  Recorder<std::string> loads_;
  Recorder<nlohmann::json> reports_;
  std::unique_ptr<testing::ShellHarness> harness_;
};

// The built page loads and mounts under the app scheme (its module script and
// style sheet come from memory), it has the process's start-up value, the
// same id again after a reload, and each load leaves its two trace lines.
TEST_F(MainWindowGuiTest, PageSeesTheStartupValueAcrossReloads) {
  const auto first = page_report();
  EXPECT_EQ(first["value"], nlohmann::json(startup_intro_flag()));
  EXPECT_EQ(first["title"], "Zelqa");
  EXPECT_EQ(first["mounted"], true) << "the app drew into #root";
  EXPECT_EQ(first["ready"], "true") << "the page asked hub_status and took the answer";
  EXPECT_EQ(first["gate"], true) << "not signed in: the sign-in gate shows";

  harness_->shell().evaluate_script("ui", "location.reload();");
  ASSERT_TRUE(wait_for_finished(2));
  const auto again = page_report();
  EXPECT_EQ(again["value"], nlohmann::json(startup_intro_flag()));
  EXPECT_EQ(again["mounted"], true);

  const std::string load =
      "page_load ui Started zelqa://app/index.html\npage_load ui Finished zelqa://app/index.html\n";
  EXPECT_EQ(trace(), load + load);
}

// The window opens at 1240 by 720 and cannot be made smaller than 960 by 600;
// the "ui" view follows the window's size.
TEST_F(MainWindowGuiTest, WindowKeepsItsMinimumSize) {
  EXPECT_THAT(harness_->on_main([&] { return harness_->shell().window_inner_size("main"); }),
              testing::HoldsValue(shell::Size{1240, 720}));
  harness_->on_main([] { gtk_window_resize(find_toplevel("Zelqa"), 400, 300); });
  // Once the resize has been dealt with, whatever size it came to.
  ASSERT_TRUE(harness_->wait_until([&] {
    return harness_->shell().window_inner_size("main").value_or(shell::Size{1240, 720}) !=
           shell::Size{1240, 720};
  }));
  const auto shrunk = harness_->on_main([&] { return harness_->shell().window_inner_size("main"); });
  ASSERT_THAT(shrunk, testing::Succeeds());
  EXPECT_GE(shrunk->width, 960);
  EXPECT_GE(shrunk->height, 600);

  harness_->on_main([] { gtk_window_resize(find_toplevel("Zelqa"), 1000, 650); });
  ASSERT_TRUE(harness_->wait_until([&] {
    return harness_->shell().window_inner_size("main").value_or(shell::Size{}) == shell::Size{1000, 650};
  }));
  // The page sees the new size once its view has been laid out again, which
  // may come a little after the window's own size under load.
  const nlohmann::json wanted = {{"w", 1000}, {"h", 650}};
  nlohmann::json seen;
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  for (int attempt = 0; seen != wanted && std::chrono::steady_clock::now() < deadline; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const auto before = reports_.items().size();
    harness_->on_main([&] {
      harness_->shell().evaluate_script("ui", "window.zelqa.invoke('report', {w: innerWidth, h: innerHeight});");
    });
    ASSERT_TRUE(reports_.wait_for(before + 1));
    seen = reports_.items()[before];
  }
  EXPECT_EQ(seen, wanted);
}

// A screenshot of the window shows the page: saved under the build folder's
// artefacts, with much of it in the page's own background colour (a blank
// view is white) and the gate's text and controls drawn on it below the
// title bar.
TEST_F(MainWindowGuiTest, ScreenshotShowsThePage) {
  ASSERT_EQ(page_report()["gate"], true);
  // The page's background as its style sheet resolved it, "rgb(r, g, b)".
  std::size_t before = reports_.items().size();
  harness_->shell().evaluate_script(
      "ui", "window.zelqa.invoke('report', {bg: getComputedStyle(document.body).backgroundColor});");
  ASSERT_TRUE(reports_.wait_for(before + 1));
  std::array<int, 3> background{};
  ASSERT_EQ(std::sscanf(reports_.items()[before]["bg"].get<std::string>().c_str(), "rgb(%d, %d, %d)", &background[0],
                        &background[1], &background[2]),
            3)
      << reports_.items()[before];
  ASSERT_NE(background, (std::array<int, 3>{255, 255, 255})) << "the page's background must tell it from a blank view";

  // The artefacts go beside the tests' build folder.
  const auto folder = std::filesystem::path(testing::test_bin_dir()).parent_path() / "artefacts";
  std::filesystem::create_directories(folder);
  const auto file = folder / "main_window.png";
  std::filesystem::remove(file);
  struct Shot {
    double background_share = 0;
    std::size_t colours = 0;
  };
  const auto close_to = [](const guchar* p, const std::array<int, 3>& rgb) {
    return std::abs(p[0] - rgb[0]) <= 3 && std::abs(p[1] - rgb[1]) <= 3 && std::abs(p[2] - rgb[2]) <= 3;
  };
  // The view draws itself into the shot: the screen's pixels would show
  // whatever window of another test lies on top on the shared display.
  const auto take_shot = [&] {
    auto pixels = std::make_shared<std::promise<GdkPixbuf*>>();
    auto shot_future = pixels->get_future();
    harness_->on_main([&] {
      WebKitWebView* view = find_web_view(GTK_WIDGET(find_toplevel("Zelqa")));
      if (view == nullptr) {
        pixels->set_value(nullptr);
        return;
      }
      auto* keep = new std::shared_ptr<std::promise<GdkPixbuf*>>(pixels);
      webkit_web_view_get_snapshot(
          view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<GdkPixbuf*>>> promise(
                static_cast<std::shared_ptr<std::promise<GdkPixbuf*>>*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            GdkPixbuf* shot = nullptr;
            if (surface != nullptr) {
              shot = gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
                                                 cairo_image_surface_get_height(surface));
              cairo_surface_destroy(surface);
            }
            (*promise)->set_value(shot);
          },
          keep);
    });
    if (shot_future.wait_for(zelqa::testing::kHangLimit) != std::future_status::ready) return Shot{};
    GdkPixbuf* shot = shot_future.get();
    if (shot == nullptr) return Shot{};
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
    std::set<int> colours;
    std::size_t matching = 0, total = 0;
    // Below the title bar: the part the gate fills.
    for (int y = height / 8; y < height; y += 2) {
      for (int x = 0; x < width; x += 2) {
        const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                          x * gdk_pixbuf_get_n_channels(shot);
        ++total;
        if (close_to(p, background)) ++matching;
        colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      }
    }
    g_object_unref(shot);
    return Shot{static_cast<double>(matching) / static_cast<double>(std::max<std::size_t>(total, 1)),
                colours.size()};
  };
  // The first frames after the load may still be blank: take shots until the
  // page shows.
  const auto drawn = [](const Shot& shot) { return shot.background_share >= 0.2 && shot.colours >= 16; };
  Shot shot = take_shot();
  for (const auto until = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
       !drawn(shot) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shot = take_shot();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_GE(shot.background_share, 0.2) << "share of the window in the page's background colour";
  EXPECT_GE(shot.colours, 16u) << "distinct colours: text and controls are drawn";
}

}  // namespace
}  // namespace zelqa::app
