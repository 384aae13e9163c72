// The main window as a user handles it under a real window manager (openbox
// on a display of the test's own, so no other test's windows or pointer get
// in the way), with a real pointer driven by xdotool: one title bar, moved by
// dragging the page's bar, maximised and restored by a double click on it,
// resized from its edges down to its minimum size; and a sign-in restart that
// opens the new window where the old one was, without a light frame on a
// dark desktop, and a sign-out restart that keeps the place too and shows the
// signed-out gate in the theme and language the user had; a close and a plain
// reopening (with the keyring of a new login) that keep the place, the size
// and the remembered login.
// Screenshots go to the build folder's artefacts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "app/instance_lock.h"
#include "app/settings_store.h"
#include "app/window_handover.h"
#include "desktop/application.h"
#include "desktop_test_support.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/process.h"
#include "peers/keyring_session.h"
#include "peers/test_hub.h"
#include "shell/gtk_module.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/zelqa_exe.h"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include "managed_display.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

// Captures `area` again and again on a connection of its own until stopped,
// keeping the brightest shot, the darkest and the last one.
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
              if (!darkest_ || shot->luminance() < darkest_->luminance()) darkest_ = *shot;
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
  const std::optional<Shot>& darkest() const { return darkest_; }
  const std::optional<Shot>& last() const { return last_; }

 private:
  std::mutex mutex_;
  int frames_ = 0;
  std::optional<Shot> brightest_;
  std::optional<Shot> darkest_;
  std::optional<Shot> last_;
  std::jthread thread_;
};

std::string trace_of(const std::filesystem::path& root) { return read_text(root / "logs" / "trace.log"); }
bool ui_loaded(const std::filesystem::path& root) {
  return trace_of(root).find("page_load ui Finished") != std::string::npos;
}

// The ink of a window button's glyph: the box it fills and how many of its
// pixels lie inside that box, two pixels or more from its edges (none for
// an outline one stroke wide, whatever its subpixel phase).
struct GlyphShape {
  int width = 0;
  int height = 0;
  int inside = 0;
};

GlyphShape glyph_shape(const Shot& shot) {
  const auto luminance = [&](int x, int y) {
    const int c = shot.at(x, y);
    return 0.2126 * (c >> 16) + 0.7152 * ((c >> 8) & 0xff) + 0.0722 * (c & 0xff);
  };
  // The button's own background, in its corner; ink differs from it clearly.
  const double background = luminance(0, 0);
  const auto ink = [&](int x, int y) { return std::abs(luminance(x, y) - background) > 40; };
  int left = shot.width;
  int right = -1;
  int top = shot.height;
  int bottom = -1;
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      if (!ink(x, y)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  GlyphShape shape{right - left + 1, bottom - top + 1, 0};
  for (int y = top + 2; y <= bottom - 2; ++y) {
    for (int x = left + 2; x <= right - 2; ++x) shape.inside += ink(x, y) ? 1 : 0;
  }
  return shape;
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
// `relaunch`, when given, starts the new copy in place of the real program.
Desktop* start_restarting_copy(
    const std::filesystem::path& home, std::optional<os::Child>& new_copy,
    std::function<base::Result<void>(const std::vector<std::string>&)> relaunch = {}) {
  EXPECT_THAT(app::acquire_instance_lock(home), testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  DesktopContext context = must(build_context(), "the context builds");
  restart_into_the_program(context, new_copy);
  if (relaunch) context.config.relaunch = std::move(relaunch);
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
  // The gate draws its form once the hub's status is known, frames after the
  // one that laid out the bar and reported it to the window shell.
  ASSERT_TRUE(eventually([&] {
    const auto shot = capture(wm->x(), wm->geometry(*window));
    return shot && shot->colours() >= 16;
  })) << "the gate draws its form";

  EXPECT_EQ(list_property(wm->x(), *window, "_NET_FRAME_EXTENTS", XA_CARDINAL),
            (std::vector<unsigned long>{0, 0, 0, 0}))
      << "the window manager draws no frame or title bar of its own";
  const Geometry start = wm->geometry(*window);
  EXPECT_EQ(start.width, 1240);
  EXPECT_EQ(start.height, 720);
  if (auto shot = capture(wm->x(), start)) shot->save("window_frame_start.png");

  // A drag on the bar, away from the brand and the window buttons, moves the
  // window by the drag's distance. A press the program takes before it knows
  // its bar goes to the page instead: the drag is made again while the
  // window stays put, and each drag that lands moves it by the distance once
  // more (three fit on the screen).
  constexpr int kDragX = 60;
  constexpr int kDragY = 40;
  Geometry moved;
  const auto dragged = [&] {
    moved = wm->geometry(*window);
    const int times = (moved.x - start.x) / kDragX;
    return times >= 1 && moved == Geometry{start.x + times * kDragX, start.y + times * kDragY,
                                           start.width, start.height};
  };
  for (int attempt = 1; attempt <= 3 && !dragged(); ++attempt) {
    if (moved == start) wm->drag(moved.x + 400, moved.y + 20, kDragX, kDragY);
    // The last drag has all the time a hang leaves.
    if (eventually(dragged, attempt == 3 ? testing::kHangLimit : std::chrono::milliseconds(5s)))
      break;
  }
  EXPECT_TRUE(dragged()) << "after the drag: " << moved << ", before: " << start;

  // The page's window buttons, 46 by 40 at the bar's right end: 0 minimise,
  // 1 maximise or restore, 2 close.
  const auto window_button = [&](const Geometry& area, int index) {
    return capture(wm->x(), Geometry{area.x + area.width - 46 * (3 - index), area.y, 46, 40});
  };
  // On a busy machine the moved window may still be painting: the buttons
  // count once two looks a moment apart agree.
  std::optional<Shot> close_glyph;
  std::optional<Shot> size_glyph;
  ASSERT_TRUE(eventually(
      [&] {
        auto close = window_button(moved, 2);
        auto size = window_button(moved, 1);
        const bool steady = close && size && close_glyph && size_glyph &&
                            close->rgb == close_glyph->rgb && size->rgb == size_glyph->rgb;
        close_glyph = std::move(close);
        size_glyph = std::move(size);
        return steady;
      },
      testing::kHangLimit, 300ms))
      << "the window buttons are drawn";
  // A glyph drawn at another place may fall on another subpixel phase, which
  // shifts its anti-aliasing: the close glyph then still matches once both
  // are blurred by a pixel, and the size glyph is told by its shape, a hollow
  // square (maximise) or one with strokes inside it (restore).
  const auto shows_close = [&](const Geometry& area) {
    const auto close = window_button(area, 2);
    return close && strongly_differing_pixels(*close, *close_glyph) <= 8;
  };
  const auto shows_size_glyph = [&](const Geometry& area, bool restore) {
    const auto size = window_button(area, 1);
    if (!size) return false;
    const GlyphShape shape = glyph_shape(*size);
    return shape.width >= 6 && shape.height >= 6 &&
           (restore ? shape.inside >= 8 : shape.inside == 0);
  };
  ASSERT_TRUE(shows_size_glyph(moved, false)) << "the bar offers the maximise button";

  // A double click that a loaded machine spread past the double-click time
  // reads as two single clicks and changes nothing: it is given again while
  // the window is not in the state it asks for, up to three times, each past
  // the double-click time of the last; the last has all the time a hang leaves.
  const auto double_click_until = [&](int x, int y, const std::function<bool()>& done) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) std::this_thread::sleep_for(1s);
      wm->double_click(x, y);
      if (eventually(done, attempt == 3 ? testing::kHangLimit : std::chrono::milliseconds(10s))) return true;
    }
    return false;
  };
  EXPECT_TRUE(double_click_until(moved.x + 400, moved.y + 20, [&] { return wm->maximized(*window); }))
      << "a double click maximises";
  const Geometry screen{0, 0, kScreenWidth, kScreenHeight};
  EXPECT_TRUE(eventually([&] { return wm->geometry(*window) == screen; })) << wm->geometry(*window);
  EXPECT_TRUE(eventually([&] { return shows_close(screen) && shows_size_glyph(screen, true); }))
      << "the maximised window's bar ends in the close button and offers the restore button";
  if (auto shot = capture(wm->x(), screen)) shot->save("window_frame_maximized.png");
  // Past the double-click time: presses that follow a double click closer
  // than that are a triple click, as the user's own would be.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(double_click_until(400, 20, [&] { return !wm->maximized(*window) && wm->geometry(*window) == moved; }))
      << "a second double click restores: " << wm->geometry(*window);
  EXPECT_TRUE(eventually([&] { return shows_close(moved) && shows_size_glyph(moved, false); }))
      << "the restored window's bar offers the maximise button again";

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
  const auto popups = [&] { return wm->shown_popups(); };
  const int before_click = popups();
  wm->xdotool({"mousemove", std::to_string(smallest.x + 300), std::to_string(smallest.y + 20), "click", "3"});
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(popups(), before_click) << "no popup menu is shown";
  if (auto shot = capture(wm->x(), smallest)) shot->save("window_frame_right_click.png");

  // Inside a text field (the gate's user name, at the window's minimum size)
  // a right click brings up the editing menu; Escape closes it.
  // The page lays itself out anew at the minimum size in its own time: a
  // click that came first found no field, so it is repeated until the menu
  // shows.
  const auto field_click = [&] {
    wm->xdotool({"mousemove", std::to_string(smallest.x + 662), std::to_string(smallest.y + 214),
                 "click", "3"});
  };
  // A menu slower to show than the wait for it is closed by the next click:
  // each wait is twice the one before.
  field_click();
  auto patience = std::chrono::milliseconds(3s);
  auto next_click = std::chrono::steady_clock::now() + patience;
  EXPECT_TRUE(eventually([&] {
    if (popups() > before_click) return true;
    if (std::chrono::steady_clock::now() >= next_click) {
      field_click();
      patience *= 2;
      next_click = std::chrono::steady_clock::now() + patience;
    }
    return false;
  })) << "the editing menu shows in a text field";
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

// Signs lin in at `hub` before a start, as a sign-in whose session the next
// start resumes (the SMS-code sign-in) leaves it.
void sign_in_remembered(const std::filesystem::path& home, const peers::TestHub& hub) {
  account::init_account_home(home);
  account::AccountContext signing_in;
  const auto reply =
      must(account::hub_auth_call(signing_in, hub.address(), "login", std::nullopt,
                                  nlohmann::json{{"username", "lin"}, {"password", "pass-word-1"}}),
           "the hub signs lin in");
  const auto stored = account::store_login(signing_in, hub.address(), reply, true);
  // The program's refusal names no cause; the store's own answer to a plain
  // write does, for the record of a failure.
  if (!stored) {
    const auto probe = os::credential_store().write("zelqa-test-probe", "probe", "x");
    ADD_FAILURE() << "the credential store's own answer: "
                  << (probe ? std::string("the write succeeds") : probe.error().message);
  }
  ASSERT_THAT(stored, testing::Succeeds());
}

// Once this process shows its window with the page of `root` loaded, the
// user moves and resizes it to `wanted` and signs out through the account
// pane, which restarts the program; the place the window had, or nothing
// when it never got there.
std::optional<Geometry> place_and_sign_out(ManagedDisplay& wm, Desktop& old_copy,
                                           const std::filesystem::path& root, Geometry wanted) {
  std::optional<Geometry> placed;
  Driver user(
      [&] {
        if (!placed) {
          placed = place_own_window(wm, root, wanted);
          if (!placed) return false;
        }
        old_copy.shell().evaluate_script("ui", click_sign_out());
        return false;
      },
      [&] { old_copy.shell().exit(1); });
  EXPECT_EQ(old_copy.run(), 0) << "the sign-out restarts the program";
  user.finish();
  EXPECT_TRUE(placed.has_value()) << "the old window was placed; its trace:\n" << trace_of(root);
  return placed;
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
  sign_in_remembered(home, *hub);
  const auto old_root = must(account::account_profile_dir(home, hub->address(), kId), "the account's folder");
  const auto new_root = home / "accounts/locked";

  std::optional<os::Child> new_copy;
  Desktop* old_copy = start_restarting_copy(home, new_copy);

  const std::optional<Geometry> placed =
      place_and_sign_out(*wm, *old_copy, old_root, Geometry{211, 143, 1040, 640});
  ASSERT_TRUE(placed.has_value());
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

// Where the look of the signed-out copy is told to it, and the names its
// screenshots take.
constexpr const char* kLookVariable = "ZELQA_E2E_LOOK";
constexpr const char* kShotVariable = "ZELQA_E2E_SHOT";

struct Look {
  const char* theme;
  const char* language;
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.theme << " " << look.language; }

class SignOutLookGui : public ::testing::TestWithParam<Look> {};

// A dark or light user, reading Chinese or English, signs out: the restarted
// program has no account's settings, yet its window and view are the
// user's theme from the first frame (filmed from the sign-out to the gate),
// and its gate speaks the user's language in that theme (checked by the
// restarted copy, the helper below, in the page itself).
TEST_P(SignOutLookGui, SignOutShowsTheGateInTheLastLook) {
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  os::set_env("DISPLAY", wm->name());
  // The desktop itself is light: only the user's theme may decide.
  os::set_env("GTK_THEME", "Adwaita");
  auto keyring = must(testing::KeyringSession::start(), "a keyring");
  os::set_credential_store(nullptr);
  auto hub = must(peers::TestHub::start(), "a test hub");
  constexpr const char* kId = "5a1f3e2d-8c4b-4f6a-9e7d-2b3c4d5e6f70";
  hub->add_account({"lin", "pass-word-1", kId, "user", {}});

  const Look& c = GetParam();
  const std::string name = std::string("sign_out_gate_") + c.theme + "_" + c.language;
  testing::TempDir dir;
  const auto home = home_on_hub(dir, *hub);
  sign_in_remembered(home, *hub);
  const auto old_root =
      must(account::account_profile_dir(home, hub->address(), kId), "the account's folder");
  std::filesystem::create_directories(old_root);
  std::ofstream(old_root / app::kSettingsFileName)
      << nlohmann::json{{"theme", c.theme}, {"language", c.language}}.dump();
  const auto locked = home / "accounts/locked";

  // The restart starts the helper below, as the signed-out program.
  std::optional<os::Child> new_copy;
  Desktop* old_copy = start_restarting_copy(
      home, new_copy, [&](const std::vector<std::string>&) -> base::Result<void> {
        os::SpawnOptions options;
        options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=WindowFrameGui.DISABLED_SignedOutCopyShowsTheLook",
                        "--gtest_also_run_disabled_tests"};
        options.env = {{kLookVariable, std::string(c.theme) + " " + c.language},
                       {kShotVariable, name}};
        options.stdout_mode = os::StdioMode::inherit;
        options.stderr_mode = os::StdioMode::inherit;
        TRY_ASSIGN(new_copy, os::spawn(options));
        return base::ok();
      });
  const std::optional<Geometry> placed =
      place_and_sign_out(*wm, *old_copy, old_root, Geometry{161, 88, 1060, 650});
  ASSERT_TRUE(placed.has_value());
  ASSERT_TRUE(new_copy.has_value()) << "the restart started the signed-out copy";

  const auto window = wm->window_of(new_copy->pid());
  ASSERT_TRUE(window.has_value()) << "the new window shows";
  // The new window from the moment it shows (the old one's last frames,
  // its confirmation dimming the page, are not the new copy's) until the
  // copy has checked its gate.
  if (auto shot = capture(wm->x(), *placed)) shot->save(name + "_first_frame.png");
  Filming filming(wm->name(), *placed);
  const auto ended = must(new_copy->wait_for(150s), "the signed-out copy ends");
  if (!ended) static_cast<void>(new_copy->kill());
  filming.stop();
  ASSERT_TRUE(ended.has_value()) << "the signed-out copy did not finish in time";
  EXPECT_TRUE(ended->success()) << "the signed-out copy's checks failed (its output is above)";
  EXPECT_TRUE(ui_loaded(locked)) << "the new copy is signed out:\n" << trace_of(locked);

  ASSERT_TRUE(filming.brightest().has_value());
  EXPECT_GE(filming.frames(), 10);
  filming.brightest()->save(name + "_brightest.png");
  filming.darkest()->save(name + "_darkest.png");
  // The dark page's background has a luminance under 0.1, the light one's
  // over 0.9; the page's text and controls move the mean only a little.
  if (std::string_view(c.theme) == "dark") {
    EXPECT_LT(filming.brightest()->luminance(), 0.3)
        << "a light frame after the sign-out: " << name << "_brightest.png";
  } else {
    EXPECT_GT(filming.darkest()->luminance(), 0.7)
        << "a dark frame after the sign-out: " << name << "_darkest.png";
  }
}

INSTANTIATE_TEST_SUITE_P(DarkAndLightChineseAndEnglish, SignOutLookGui,
                         ::testing::Values(Look{"dark", "zh"}, Look{"light", "en"},
                                           Look{"dark", "en"}, Look{"light", "zh"}),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.theme) + "_" + info.param.language;
                         });

// The signed-out copy (run only by the test above, in the process its restart
// starts): its gate draws in the theme and language it was told, and the
// page's look reaches the test through a command of the test's own.
// A copy of the program in this process, on the data home `home`, signed in
// or not as its start decides; it never restarts.
std::unique_ptr<Desktop> start_plain_copy(const std::filesystem::path& home) {
  EXPECT_THAT(app::acquire_instance_lock(home),
              testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)))
      << "nobody else holds the data home";
  DesktopContext context = must(build_context(), "the context builds");
  context.config.relaunch = [](const std::vector<std::string>&) -> base::Result<void> {
    return base::fail("this copy does not restart");
  };
  auto backend = must(shell::load_gtk_backend(), "the window module");
  return must(Desktop::create(std::move(backend), std::move(context), without_agent({})),
              "the copy");
}

struct PageReport {
  bool seen = false;
  int exit_code = -1;
  std::optional<nlohmann::json> last;  // what the page reported last
};

// Runs `copy` until its page, asked by the script `ask` every half second,
// reports `expected` through the test's own command "plugin:e2e|report";
// then `done`, given the window's place, is called on the driver's thread
// until it answers true, and the copy ends with 0.
PageReport run_until_the_page_reports(Desktop& copy, const std::string& ask,
                                      const nlohmann::json& expected,
                                      const std::function<bool(Geometry)>& done) {
  std::mutex mutex;
  PageReport report;
  std::optional<Geometry> area;
  copy.shell().register_builtin_command(
      "plugin:e2e|report",
      [&](const std::string&, const nlohmann::json& args, shell::Responder responder) {
        std::lock_guard lock(mutex);
        report.last = args;
        std::move(responder).resolve(nullptr);
      });
  Driver check(
      [&] {
        std::unique_lock lock(mutex);
        if (report.last != expected) {
          lock.unlock();
          copy.shell().evaluate_script("ui", ask);
          return false;
        }
        if (!area) {
          copy.shell().post_to_main([&] {
            const auto placement =
                must(copy.shell().window_placement("main"), "the window's place");
            std::lock_guard lock(mutex);
            area =
                Geometry{static_cast<int>(placement.normal.x), static_cast<int>(placement.normal.y),
                         static_cast<int>(placement.normal.width),
                         static_cast<int>(placement.normal.height)};
          });
          return false;
        }
        const Geometry where = *area;
        lock.unlock();
        if (!done(where)) return false;
        copy.shell().exit(0);
        return true;
      },
      [&] { copy.shell().exit(1); });
  report.exit_code = copy.run();
  report.seen = check.finish();
  std::lock_guard lock(mutex);
  return report;
}

// The signed-out copy (run only by the test above, in the process its restart
// starts): its gate draws in the theme and language it was told, and the
// page's look reaches the test through a command of the test's own.
TEST(WindowFrameGui, DISABLED_SignedOutCopyShowsTheLook) {
  const auto look = os::get_env(kLookVariable);
  const auto shot_name = os::get_env(kShotVariable);
  const auto home = os::get_env("ZELQA_HOME");
  if (!look || !shot_name || !home)
    GTEST_SKIP() << "started by SignOutShowsTheGateInTheLastLook only";
  const std::string theme = look->substr(0, look->find(' '));
  const std::string language = look->substr(look->find(' ') + 1);
  auto copy = start_plain_copy(*home);
  const nlohmann::json expected = {
      {"theme", theme},
      {"lang", language == "zh" ? "zh-CN" : "en"},
      {"username", language == "zh" ? "请输入用户名" : "Enter your user name"},
  };
  const DisplayPtr display = open_display(*os::get_env("DISPLAY"));
  const PageReport report = run_until_the_page_reports(
      *copy,
      // Once the gate has drawn its form.
      "(() => { const input = document.querySelector('form[data-testid=password-form] "
      "input[name=username]');"
      "  if (!input) return;"
      "  window.zelqa.invoke('plugin:e2e|report', {theme: document.documentElement.dataset.theme,"
      "    lang: document.documentElement.lang, username: input.placeholder}); })();",
      expected, [&](Geometry where) {
        // Kept once the gate has painted its form, not only put it in the page.
        const auto shot = capture(display.get(), where);
        if (!shot || shot->colours() < 48) return false;
        shot->save(*shot_name + "_gate.png");
        return true;
      });
  EXPECT_TRUE(report.seen) << "the page showed "
                           << (report.last ? report.last->dump() : std::string("nothing"))
                           << ", not " << expected.dump();
  EXPECT_EQ(report.exit_code, 0);
}

// A login of the user: the keyring (ended first when it runs) starts on
// `files`, where it finds what earlier logins stored.
void next_login(std::unique_ptr<testing::KeyringSession>& keyring,
                const std::filesystem::path& files) {
  keyring.reset();
  keyring = must(testing::KeyringSession::start(testing::kHangLimit,
                                                testing::KeyringSession::Keyring::unlocked, files),
                 "the keyring of a login");
  os::set_credential_store(nullptr);
}

// Signed in with a remembered login, the user moves and resizes the window
// and closes it with the page's close button; the user's next login starts a
// new keyring on the same files, and a plain start of the program (no
// restart nonce, no password typed) is signed in again and opens its window
// at the place and size it had.
TEST(WindowFrameGui, CloseAndReopenKeepsThePlaceAndTheLogin) {
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  os::set_env("DISPLAY", wm->name());
  testing::TempDir keyring_files;
  std::unique_ptr<testing::KeyringSession> keyring;
  next_login(keyring, keyring_files.path());
  auto hub = must(peers::TestHub::start(), "a test hub");
  constexpr const char* kId = "c4d5e6f7-a8b9-4c0d-9e1f-2a3b4c5d6e7f";
  hub->add_account({"lin", "pass-word-1", kId, "user", {}});

  testing::TempDir dir;
  const auto home = home_on_hub(dir, *hub);
  sign_in_remembered(home, *hub);
  const auto root =
      must(account::account_profile_dir(home, hub->address(), kId), "the account's folder");

  // The first start, in this process.
  ASSERT_THAT(app::acquire_instance_lock(home),
              testing::HoldsValue(::testing::Eq(app::InstanceLock::owner)));
  {
    DesktopContext context = must(build_context(), "the context builds");
    context.config.relaunch = [](const std::vector<std::string>&) -> base::Result<void> {
      return base::fail("the first start does not restart");
    };
    auto backend = must(shell::load_gtk_backend(), "the window module");
    auto first = must(
        Desktop::create(std::move(backend), std::move(context), without_agent(quiet_options())),
        "the first start");
    std::optional<Geometry> placed;
    Driver user(
        [&] {
          if (!placed) {
            placed = place_own_window(*wm, root, Geometry{187, 95, 1080, 640});
            if (!placed) return false;
          }
          // The page's own close button.
          first->shell().evaluate_script(
              "ui", "window.zelqa.invoke('window_control', {action: 'close'});");
          return false;
        },
        [&] { first->shell().exit(1); });
    EXPECT_EQ(first->run(), 0) << "closing the window ends the program";
    user.finish();
    ASSERT_TRUE(placed.has_value()) << "the window was placed; its trace:\n" << trace_of(root);

    // The next login of the user: the keyring starts again on its files.
    next_login(keyring, keyring_files.path());
    std::filesystem::remove(root / "logs/trace.log");

    // A plain start of the real program.
    os::SpawnOptions options;
    options.argv = {testing::zelqa_exe()};
    auto second = must(os::spawn(options), "the program starts again");
    const auto window = wm->window_of(second.pid());
    ASSERT_TRUE(window.has_value()) << "the window shows";
    EXPECT_TRUE(eventually([&] { return ui_loaded(root); }))
        << "the second start works in the account's folder, signed in; the signed-out trace:\n"
        << trace_of(home / "accounts/locked");
    EXPECT_EQ(wm->geometry(*window), *placed) << "the window opens where it was closed";
    EXPECT_FALSE(wm->maximized(*window));
    EXPECT_FALSE(std::filesystem::exists(home / "accounts/logged-out"))
        << "no password is asked for";
    const auto session = must(account::read_hub_session(), "the session goes on");
    EXPECT_EQ(session.user.id, kId);
    const Geometry page{placed->x, placed->y + 60, placed->width, placed->height - 60};
    EXPECT_TRUE(eventually([&] {
      const auto shot = capture(wm->x(), page);
      return shot && shot->colours() >= 48;
    })) << "the page draws";
    if (auto shot = capture(wm->x(), *placed)) shot->save("reopen_signed_in.png");
    static_cast<void>(second.kill());
    static_cast<void>(second.wait());
  }
}

// A place kept at a close that lies partly or wholly off today's screen (a
// monitor unplugged, another resolution) reopens on the screen, at the kept
// size as far as the screen holds it.
TEST(WindowFrameGui, AKeptPlaceOffTheScreenReopensOnIt) {
  struct Case {
    const char* what;
    shell::WindowPlacement kept;
    std::optional<Geometry> expected;  // nothing: anywhere on the screen
  };
  const Case cases[] = {
      {"sticking out right and below",
       {{1200, 800, 1100, 660}, false},
       Geometry{kScreenWidth - 1100, kScreenHeight - 660, 1100, 660}},
      {"larger than the screen",
       {{-300, -200, 2400, 1500}, false},
       Geometry{0, 0, kScreenWidth, kScreenHeight}},
      {"on a monitor that is gone", {{-4000, 100, 1100, 660}, false}, std::nullopt},
  };
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    std::ofstream(home / app::kWindowPlacementFileName) << app::window_placement_text(c.kept);
    os::SpawnOptions options;
    options.argv = {testing::zelqa_exe()};
    options.env = {{"DISPLAY", wm->name()},
                   {"ZELQA_HOME", home.string()},
                   {"KAVREL_HOME", std::nullopt},
                   {"ZELQA_RESTART_WINDOW", std::nullopt},
                   {"XDG_DATA_HOME", (dir / "data").string()},
                   {"XDG_CACHE_HOME", (dir / "cache").string()},
                   {"NO_AT_BRIDGE", "1"}};
    auto program = must(os::spawn(options), "the program starts");
    const auto window = wm->window_of(program.pid());
    ASSERT_TRUE(window.has_value()) << "the window shows";
    if (c.expected) {
      EXPECT_TRUE(eventually([&] { return wm->geometry(*window) == *c.expected; }))
          << wm->geometry(*window);
    } else {
      Geometry shown;
      EXPECT_TRUE(eventually([&] {
        shown = wm->geometry(*window);
        return shown.width == 1100 && shown.height == 660 && shown.x >= 0 && shown.y >= 0 &&
               shown.x + shown.width <= kScreenWidth && shown.y + shown.height <= kScreenHeight;
      })) << shown;
    }
    static_cast<void>(program.kill());
    static_cast<void>(program.wait());
  }
}

// After a password sign-in with "remember password" the user closes the
// program; the next plain start (the keyring of a new login on the same
// files) asks for the password again, as such a sign-in was made to, and its
// gate offers the remembered user name and password filled in.
TEST(WindowFrameGui, ReopenAfterARememberedPasswordSignInFillsTheForm) {
  auto wm = must(ManagedDisplay::start(), "a display with a window manager");
  os::set_env("DISPLAY", wm->name());
  testing::TempDir keyring_files;
  std::unique_ptr<testing::KeyringSession> keyring;
  next_login(keyring, keyring_files.path());
  auto hub = must(peers::TestHub::start(), "a test hub");
  hub->add_account({"lin", "pass word 1", "d1e2f3a4-b5c6-4d7e-8f90-a1b2c3d4e5f6", "user", {}});
  testing::TempDir dir;
  const auto home = home_on_hub(dir, *hub);
  account::init_account_home(home);
  {
    // As the password sign-in stores it.
    account::AccountContext signing_in;
    const auto reply = must(
        account::hub_auth_call(signing_in, hub->address(), "login", std::nullopt,
                               nlohmann::json{{"username", "lin"}, {"password", "pass word 1"}}),
        "the hub signs lin in");
    ASSERT_THAT(account::store_login(signing_in, hub->address(), reply, false),
                testing::Succeeds());
    ASSERT_THAT(account::save_remembered_login("  lin ", "pass word 1", true), testing::Succeeds());
  }
  next_login(keyring, keyring_files.path());

  auto copy = start_plain_copy(home);
  const nlohmann::json expected = {
      {"username", "lin"}, {"password", "pass word 1"}, {"remember", true}};
  const PageReport report = run_until_the_page_reports(
      *copy,
      "(() => { const form = document.querySelector('form[data-testid=password-form]');"
      "  if (!form) return;"
      "  const field = (name) => form.querySelector('input[name=' + name + ']');"
      "  window.zelqa.invoke('plugin:e2e|report', {username: field('username')?.value,"
      "    password: field('password')?.value,"
      "    remember: !!field('remember')?.checked}); })();",
      expected, [](Geometry) { return true; });
  EXPECT_TRUE(report.seen) << "the form showed "
                           << (report.last ? report.last->dump() : std::string("nothing"));
  EXPECT_EQ(report.exit_code, 0);
  EXPECT_EQ(read_text(home / "accounts/logged-out"), "password required on startup");
}

}  // namespace
}  // namespace zelqa::desktop
