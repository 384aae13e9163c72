// The main window as a user handles it under a real window manager (openbox
// on a display of the test's own, so no other test's windows or pointer get
// in the way), with a real pointer driven by xdotool: one title bar, moved by
// dragging the page's bar, maximised and restored by a double click on it,
// resized from its edges down to its minimum size; and a sign-in restart that
// opens the new window where the old one was, without a light frame on a
// dark desktop, and a sign-out restart that keeps the place too.
// Screenshots go to the build folder's artefacts.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/store_login.h"
#include "app/instance_lock.h"
#include "desktop/application.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/process.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "shell/gtk_module.h"
#include "testing/matchers.h"
#include "testing/zelqa_exe.h"
#include "testing/temp_dir.h"
#include "desktop_test_support.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include "managed_display.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;


// Captures `area` again and again on a connection of its own until stopped,
// keeping the brightest shot and the last one.
class Filming {
 public:
  Filming(const std::string& display_name, Geometry area)
      : thread_([this, display_name, area](std::stop_token stop) {
          const DisplayPtr display = open_display(display_name);
          if (!display) return;
          while (!stop.stop_requested()) {
            auto shot = capture(display.get(), area);
            if (shot) {
              std::lock_guard lock(mutex_);
              ++frames_;
              if (!brightest_ || shot->luminance() > brightest_->luminance()) brightest_ = *shot;
              last_ = std::move(shot);
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}

  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  int frames() const { return frames_; }
  const std::optional<Shot>& brightest() const { return brightest_; }
  const std::optional<Shot>& last() const { return last_; }

 private:
  std::mutex mutex_;
  int frames_ = 0;
  std::optional<Shot> brightest_;
  std::optional<Shot> last_;
  std::jthread thread_;
};

std::string trace_of(const std::filesystem::path& root) { return read_text(root / "logs" / "trace.log"); }
bool ui_loaded(const std::filesystem::path& root) {
  return trace_of(root).find("page_load ui Finished") != std::string::npos;
}

// The private environment of a restart test, with the data home `dir`/home
// set to the test hub; answers the home.
std::filesystem::path home_on_hub(const testing::TempDir& dir, const peers::TestHub& hub) {
  use_restart_test_environment(dir);
  const auto home = dir / "home";
  std::filesystem::create_directories(home / "accounts");
  std::ofstream(home / "accounts/hub.json") << nlohmann::json{{"platformUrl", hub.address()}}.dump();
  return home;
}

// A copy of the program in this process, owning the data home `home`, whose
// restart starts the real program as `new_copy`. Never destroyed: its command
// waits for the end of the process.
Desktop* start_restarting_copy(const std::filesystem::path& home, std::optional<os::Child>& new_copy) {
  EXPECT_THAT(app::acquire_instance_lock(home), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  DesktopContext context = must(build_context(), "the context builds");
  restart_into_the_program(context, new_copy);
  auto backend = must(shell::load_gtk_backend(), "the window module");
  return must(Desktop::create(std::move(backend), std::move(context), without_agent(quiet_options())), "the old copy").release();
}

// Once this process shows its one window with the page of `root` loaded, the
// user moves and resizes it to `wanted`; its place then, or nothing while it
// is not there yet.
std::optional<Geometry> place_own_window(ManagedDisplay& wm, const std::filesystem::path& root, Geometry wanted) {
  const auto shown = wm.shown_windows_of(getpid());
  if (shown.size() != 1 || !ui_loaded(root)) return std::nullopt;
  const std::string id = std::to_string(shown[0]);
  wm.xdotool({"windowsize", id, std::to_string(wanted.width), std::to_string(wanted.height)});
  wm.xdotool({"windowmove", id, std::to_string(wanted.x), std::to_string(wanted.y)});
  if (!eventually([&] { return wm.geometry(shown[0]) == wanted; })) return std::nullopt;
  return wm.geometry(shown[0]);
}

// Under a window manager the window has one title bar, the page's: the
// system draws none. Dragging the page's bar moves the window by the drag's
// distance; a double click on it maximises the window (whose bar then offers
// the restore button) and a second one gives it back its place; dragging the bottom-right corner resizes it by the
// drag's distance, and never below 960 by 600; a right click on the bar
// shows no browser menu, one in a text field the editing menu.
TEST(WindowFrameGui, TitleBarMovesMaximisesAndResizes) {
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  testing::TempDir dir;
  const auto root = dir / "home" / "accounts" / "locked";
  os::SpawnOptions options;
  options.argv = {testing::zelqa_exe()};
  options.env = {{"DISPLAY", wm->name()},
                 {"ZELQA_HOME", (dir / "home").string()},
                 {"KAVREL_HOME", std::nullopt},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_CACHE_HOME", (dir / "cache").string()},
                 {"NO_AT_BRIDGE", "1"}};
  auto program = must(os::spawn(options), "the program starts");
  const auto window = wm->window_of(program.pid());
  ASSERT_TRUE(window.has_value()) << "the main window shows";
  ASSERT_TRUE(eventually([&] { return ui_loaded(root); })) << trace_of(root);
  // The page reports its bar once it has laid itself out; the gate draws its
  // form once the hub's status is known.
  std::this_thread::sleep_for(1500ms);
  eventually([&] {
    const auto shot = capture(wm->x(), wm->geometry(*window));
    return shot && shot->colours() >= 16;
  });

  EXPECT_EQ(list_property(wm->x(), *window, "_NET_FRAME_EXTENTS", XA_CARDINAL),
            (std::vector<unsigned long>{0, 0, 0, 0}))
      << "the window manager draws no frame or title bar of its own";
  const Geometry start = wm->geometry(*window);
  EXPECT_EQ(start.width, 1240);
  EXPECT_EQ(start.height, 720);
  if (auto shot = capture(wm->x(), start)) shot->save("window_frame_start.png");

  // A point on the bar, away from the brand and the window buttons.
  wm->drag(start.x + 400, start.y + 20, 150, 100);
  Geometry moved;
  EXPECT_TRUE(eventually([&] {
    moved = wm->geometry(*window);
    return moved == Geometry{start.x + 150, start.y + 100, start.width, start.height};
  })) << "after the drag: " << moved << ", before: " << start;

  // The page's window buttons, 46 by 40 at the bar's right end: 0 minimise,
  // 1 maximise or restore, 2 close.
  const auto window_button = [&](const Geometry& area, int index) {
    return capture(wm->x(), Geometry{area.x + area.width - 46 * (3 - index), area.y, 46, 40});
  };
  const auto close_glyph = window_button(moved, 2);
  const auto maximise_glyph = window_button(moved, 1);
  ASSERT_TRUE(close_glyph && maximise_glyph);
  // Drawn where the bar ends: the close button as before, the size button not.
  const auto shows_restore = [&](const Geometry& area) {
    const auto close = window_button(area, 2);
    const auto size = window_button(area, 1);
    return close && size && close->rgb == close_glyph->rgb && size->rgb != maximise_glyph->rgb;
  };

  wm->double_click(moved.x + 400, moved.y + 20);
  EXPECT_TRUE(eventually([&] { return wm->maximized(*window); })) << "a double click maximises";
  const Geometry screen{0, 0, kScreenWidth, kScreenHeight};
  EXPECT_TRUE(eventually([&] { return wm->geometry(*window) == screen; })) << wm->geometry(*window);
  EXPECT_TRUE(eventually([&] { return shows_restore(screen); })) << "the maximised window's bar offers the restore button";
  if (auto shot = capture(wm->x(), screen)) shot->save("window_frame_maximized.png");
  // Past the double-click time: presses that follow a double click closer
  // than that are a triple click, as the user's own would be.
  std::this_thread::sleep_for(1s);
  wm->double_click(400, 20);
  EXPECT_TRUE(eventually([&] { return !wm->maximized(*window) && wm->geometry(*window) == moved; }))
      << "a second double click restores: " << wm->geometry(*window);
  EXPECT_TRUE(eventually([&] {
    const auto size = window_button(moved, 1);
    return size && size->rgb == maximise_glyph->rgb;
  })) << "the restored window's bar offers the maximise button again";

  const Geometry before_resize = wm->geometry(*window);
  // Inward: the moved window's corner is near the screen's.
  wm->drag(before_resize.x + before_resize.width - 2, before_resize.y + before_resize.height - 2, -100, -80);
  Geometry resized;
  EXPECT_TRUE(eventually([&] {
    resized = wm->geometry(*window);
    return resized == Geometry{before_resize.x, before_resize.y, before_resize.width - 100, before_resize.height - 80};
  })) << "after the corner drag: " << resized << ", before: " << before_resize;

  wm->drag(resized.x + resized.width - 2, resized.y + resized.height - 2, -700, -500);
  Geometry smallest;
  EXPECT_TRUE(eventually([&] {
    smallest = wm->geometry(*window);
    return smallest == Geometry{resized.x, resized.y, 960, 600};
  })) << "the minimum size holds: " << smallest;
  if (auto shot = capture(wm->x(), smallest)) shot->save("window_frame_minimum.png");

  // A right click on the bar brings up no browser menu.
  const auto popups = [&] {
    int shown = 0;
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(wm->x(), DefaultRootWindow(wm->x()), &root_return, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(wm->x(), children[i], &attributes) && attributes.override_redirect &&
            attributes.map_state == IsViewable) {
          ++shown;
        }
      }
      if (children != nullptr) XFree(children);
    }
    return shown;
  };
  const int before_click = popups();
  wm->xdotool({"mousemove", std::to_string(smallest.x + 300), std::to_string(smallest.y + 20), "click", "3"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(popups(), before_click) << "no popup menu is shown";
  if (auto shot = capture(wm->x(), smallest)) shot->save("window_frame_right_click.png");

  // Inside a text field (the gate's user name, at the window's minimum size)
  // a right click brings up the editing menu; Escape closes it.
  wm->xdotool({"mousemove", std::to_string(smallest.x + 662), std::to_string(smallest.y + 214), "click", "3"});
  EXPECT_TRUE(eventually([&] { return popups() > before_click; })) << "the editing menu shows in a text field";
  if (auto shot = capture(wm->x(), Geometry{smallest.x, smallest.y, smallest.width + 200, smallest.height})) {
    shot->save("window_frame_field_menu.png");
  }
  wm->xdotool({"key", "Escape"});
  EXPECT_TRUE(eventually([&] { return popups() == before_click; })) << "Escape closes the menu";
}

// Signs in through the gate of a copy in this process, whose window the user
// has moved and resized on a dark desktop; the restart starts the real
// program, whose window opens at the old one's place and size. Every frame
// filmed over the old window's place from the sign-in to the new page's load
// is dark.
TEST(WindowFrameGui, SignInRestartKeepsThePlaceAndTheDark) {
  const std::string name = "restart_sign_in";
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  os::set_env("DISPLAY", wm->name());
  os::set_env("GTK_THEME", "Adwaita:dark");
  auto keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  auto hub = must(peers::TestHub::start(), "a test hub");
  constexpr const char* kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  hub->add_account({"lin", "pass-word-1", kId, "user", {}});

  testing::TempDir dir;
  const auto home = home_on_hub(dir, *hub);
  const auto locked = home / "accounts/locked";
  const auto profile = must(account::account_profile_dir(home, hub->address(), kId), "the account's folder");
  const auto old_root = locked;
  const auto new_root = profile;

  std::optional<os::Child> new_copy;
  Desktop* old_copy = start_restarting_copy(home, new_copy);

  std::optional<Geometry> placed;
  std::unique_ptr<Filming> filming;
  Driver user(
      [&] {
        if (!placed) {
          placed = place_own_window(*wm, old_root, Geometry{123, 77, 1100, 660});
          if (!placed) return false;
          // The gate has drawn its form.
          eventually([&] {
            const auto shot = capture(wm->x(), *placed);
            return shot && shot->colours() >= 16;
          });
          if (auto shot = capture(wm->x(), *placed)) shot->save(name + "_before.png");
          filming = std::make_unique<Filming>(wm->name(), *placed);
        }
        old_copy->shell().evaluate_script("ui", fill_and_submit("lin", "pass-word-1"));
        return false;
      },
      [&] { old_copy->shell().exit(1); });
  const int exit_code = old_copy->run();
  user.finish();
  EXPECT_EQ(exit_code, 0);
  ASSERT_TRUE(placed.has_value()) << "the old window was placed; its trace:\n"
                                  << trace_of(old_root) << "the signed-out trace:\n" << trace_of(locked);
  ASSERT_TRUE(new_copy.has_value()) << "the restart started the new copy";

  const auto window = wm->window_of(new_copy->pid());
  ASSERT_TRUE(window.has_value()) << "the new window shows";
  EXPECT_TRUE(eventually([&] { return ui_loaded(new_root); })) << trace_of(new_root);
  // Filmed until the new page has drawn the account pane.
  EXPECT_TRUE(eventually([&] {
    const auto shot = capture(wm->x(), *placed);
    return shot && shot->colours() >= 16;
  })) << "the new page draws";
  std::this_thread::sleep_for(500ms);
  filming->stop();
  EXPECT_EQ(wm->geometry(*window), *placed) << "the new window opens where the old one was";
  EXPECT_FALSE(wm->maximized(*window));

  ASSERT_TRUE(filming->brightest().has_value());
  filming->brightest()->save(name + "_brightest.png");
  filming->last()->save(name + "_after.png");
  EXPECT_GE(filming->frames(), 10);
  // The dark page's background has a luminance under 0.1; the light one's and
  // the toolkit's own grey are over 0.9.
  EXPECT_LT(filming->brightest()->luminance(), 0.3) << "a light frame during the restart: " << name << "_brightest.png";
  EXPECT_LT(filming->last()->luminance(), 0.3) << "the new page is dark";
  static_cast<void>(new_copy->kill());
  static_cast<void>(new_copy->wait());
}

// Clicks the account pane's sign-out button and then the confirmation's,
// once: the page keeps a mark so that later runs leave it alone.
std::string click_sign_out() {
  return "(() => {"
         "  if (window.__e2eSignedOut) return;"
         "  const card = document.querySelector('[data-testid=account-signout]');"
         // The frame opens on the chat view; sign-out is on the account pane.
         "  if (!card) { document.querySelector('button[data-pane=account]')?.click(); return; }"
         "  const confirm = document.querySelector('[data-testid=account-signout-confirm]');"
         "  if (!confirm) { card.querySelector('button.btn-danger').click(); return; }"
         "  const button = confirm.querySelector('.modal-actions button.btn-danger');"
         "  if (!button) return;"
         "  window.__e2eSignedOut = true;"
         "  setTimeout(() => button.click(), 0);"
         "})();";
}

// Signed in with a remembered login, the user moves and resizes the window
// and signs out through the account pane; the restart starts the real
// program, signed out, whose window opens at the old one's place and size.
TEST(WindowFrameGui, SignOutRestartKeepsThePlace) {
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  os::set_env("DISPLAY", wm->name());
  auto keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  auto hub = must(peers::TestHub::start(), "a test hub");
  constexpr const char* kId = "9b2e4c1a-5d3f-4e6a-8b7c-0d1e2f3a4b5c";
  hub->add_account({"lin", "pass-word-1", kId, "user", {}});

  testing::TempDir dir;
  const auto home = home_on_hub(dir, *hub);
  // Signed in before the start, as a remembered login the start resumes.
  account::init_account_home(home);
  {
    account::AccountContext signing_in;
    const auto reply = must(account::hub_auth_call(signing_in, hub->address(), "login", std::nullopt,
                                                   nlohmann::json{{"username", "lin"}, {"password", "pass-word-1"}}),
                            "the hub signs lin in");
    ASSERT_THAT(account::store_login(signing_in, hub->address(), reply, true), testing::Succeeds());
  }
  const auto old_root = must(account::account_profile_dir(home, hub->address(), kId), "the account's folder");
  const auto new_root = home / "accounts/locked";

  std::optional<os::Child> new_copy;
  Desktop* old_copy = start_restarting_copy(home, new_copy);

  std::optional<Geometry> placed;
  Driver user(
      [&] {
        if (!placed) {
          placed = place_own_window(*wm, old_root, Geometry{211, 143, 1040, 640});
          if (!placed) return false;
        }
        old_copy->shell().evaluate_script("ui", click_sign_out());
        return false;
      },
      [&] { old_copy->shell().exit(1); });
  const int exit_code = old_copy->run();
  user.finish();
  EXPECT_EQ(exit_code, 0);
  ASSERT_TRUE(placed.has_value()) << "the old window was placed; its trace:\n" << trace_of(old_root);
  ASSERT_TRUE(new_copy.has_value()) << "the restart started the new copy";

  const auto window = wm->window_of(new_copy->pid());
  ASSERT_TRUE(window.has_value()) << "the new window shows";
  EXPECT_TRUE(eventually([&] { return ui_loaded(new_root); })) << "the new copy is signed out:\n"
                                                                      << trace_of(new_root);
  EXPECT_EQ(wm->geometry(*window), *placed) << "the new window opens where the old one was";
  EXPECT_FALSE(wm->maximized(*window));
  // The page below the title bar, where the gate draws its form.
  const Geometry page{placed->x, placed->y + 60, placed->width, placed->height - 60};
  EXPECT_TRUE(eventually([&] {
    const auto shot = capture(wm->x(), page);
    return shot && shot->colours() >= 48;
  })) << "the gate draws its form, not only the loading mark";
  if (auto shot = capture(wm->x(), *placed)) shot->save("restart_sign_out_after.png");
  static_cast<void>(new_copy->kill());
  static_cast<void>(new_copy->wait());
}

}  // namespace
}  // namespace zelqa::desktop
