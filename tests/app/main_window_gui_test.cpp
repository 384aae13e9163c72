// The main window under a real display (Xvfb): the embedded page, its start-up
// value, the page-load trace lines, the minimum size and what is drawn.
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/main_window.h"
#include "shell/bridge_protocol.h"
#include "shell/gtk_module.h"
#include "shell/shell_harness.h"
#include "testing/run_process.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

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
            std::move(r).resolve(nullptr);
          });
        });
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&] { return create_main_window(harness_->shell(), temp_.path()); }),
                testing::Succeeds());
    ASSERT_TRUE(wait_for_finished(1));
  }

  bool wait_for_finished(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto items = loads_.items();
      if (static_cast<std::size_t>(std::count(items.begin(), items.end(), "ui Finished")) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // What the page's own script read from window.__ZELQA_STARTUP__.
  nlohmann::json page_startup_report() {
    const std::size_t before = reports_.items().size();
    harness_->shell().evaluate_script(
        "ui", "window.zelqa.invoke('report', {shown: document.getElementById('startup').dataset.id || null, "
              "value: window.__ZELQA_STARTUP__ || null, title: document.title});");
    if (!reports_.wait_for(before + 1)) return nullptr;
    return reports_.items()[before];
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

// The page gets the process's start-up value before its own script runs, and
// the same id again after a reload; each load leaves its two trace lines.
TEST_F(MainWindowGuiTest, PageSeesTheStartupValueAcrossReloads) {
  const std::string id = startup_intro_flag()["id"];
  const auto first = page_startup_report();
  EXPECT_EQ(first["shown"], id);
  EXPECT_EQ(first["value"], nlohmann::json(startup_intro_flag()));
  EXPECT_EQ(first["title"], "Zelqa");

  harness_->shell().evaluate_script("ui", "location.reload();");
  ASSERT_TRUE(wait_for_finished(2));
  EXPECT_EQ(page_startup_report()["shown"], id);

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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto shrunk = harness_->on_main([&] { return harness_->shell().window_inner_size("main"); });
  ASSERT_THAT(shrunk, testing::Succeeds());
  EXPECT_GE(shrunk->width, 960);
  EXPECT_GE(shrunk->height, 600);

  harness_->on_main([] { gtk_window_resize(find_toplevel("Zelqa"), 1000, 650); });
  ASSERT_TRUE(harness_->wait_until([&] {
    return harness_->shell().window_inner_size("main").value_or(shell::Size{}) == shell::Size{1000, 650};
  }));
  const auto before = reports_.items().size();
  ASSERT_TRUE(harness_->wait_until([&] {
    harness_->shell().evaluate_script("ui", "window.zelqa.invoke('report', {w: innerWidth, h: innerHeight});");
    return true;
  }));
  ASSERT_TRUE(reports_.wait_for(before + 1));
  EXPECT_EQ(reports_.items()[before], (nlohmann::json{{"w", 1000}, {"h", 650}}));
}

// A screenshot of the window shows the page: saved under the build folder's
// artefacts, and its middle has the page's background colour, not a blank view.
TEST_F(MainWindowGuiTest, ScreenshotShowsThePage) {
  // The artefacts go beside the tests' build folder.
  const auto folder = std::filesystem::path(testing::test_bin_dir()).parent_path() / "artefacts";
  std::filesystem::create_directories(folder);
  const auto file = folder / "main_window.png";
  std::filesystem::remove(file);
  // The first frames after the load may still be blank: take shots until the
  // page's background shows, for at most five seconds.
  const auto take_shot = [&] {
    return harness_->on_main([&]() -> std::array<int, 3> {
      GtkWindow* window = find_toplevel("Zelqa");
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                   gdk_window_get_height(surface));
      if (shot == nullptr) return {-1, -1, -1};
      gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
      // A point left of the heading, inside the page's background.
      const int x = 100;
      const int y = gdk_pixbuf_get_height(shot) / 2;
      const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                        x * gdk_pixbuf_get_n_channels(shot);
      std::array<int, 3> rgb{p[0], p[1], p[2]};
      g_object_unref(shot);
      return rgb;
    });
  };
  const auto is_background = [](const std::array<int, 3>& rgb) {
    return std::abs(rgb[0] - 0x0f) <= 3 && std::abs(rgb[1] - 0x2a) <= 3 && std::abs(rgb[2] - 0x3d) <= 3;
  };
  std::array<int, 3> pixel = take_shot();
  for (int attempt = 0; attempt < 50 && !is_background(pixel); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pixel = take_shot();
  }
  EXPECT_TRUE(std::filesystem::exists(file));
  // #0f2a3d, the page's background.
  EXPECT_NEAR(pixel[0], 0x0f, 3);
  EXPECT_NEAR(pixel[1], 0x2a, 3);
  EXPECT_NEAR(pixel[2], 0x3d, 3);
}

}  // namespace
}  // namespace zelqa::app
