#include "app/window_handover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "app/main_window.h"
#include "os/environment.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

// A placement survives its text, fractions and negative positions (a window
// on a monitor left of the first) included.
TEST(WindowHandover, TextRoundTrips) {
  for (const shell::WindowPlacement& placement :
       {shell::WindowPlacement{{100, 80, 1240, 720}, false}, shell::WindowPlacement{{-1600, 0, 960.5, 600}, true}}) {
    EXPECT_EQ(parse_window_placement(window_placement_text(placement)), placement);
  }
  EXPECT_EQ(window_placement_text({{1, 2, 3, 4}, true}), R"({"x":1.0,"y":2.0,"width":3.0,"height":4.0,"maximized":true})");
}

// Anything but a whole, sane placement is no placement: the window then opens
// where the system puts a new one.
TEST(WindowHandover, RefusesWhatIsNoPlacement) {
  for (const char* text : {"", "null", "[]", "{}", "not json",
                           R"({"x":1,"y":2,"width":3,"height":4})",
                           R"({"x":1,"y":2,"width":3,"height":4,"maximized":"yes"})",
                           R"({"x":"1","y":2,"width":3,"height":4,"maximized":false})",
                           R"({"x":1,"y":2,"width":0,"height":4,"maximized":false})",
                           R"({"x":1,"y":2,"width":3,"height":-4,"maximized":false})",
                           R"({"x":1e999,"y":2,"width":3,"height":4,"maximized":false})",
                           R"({"x":1,"x":1,"y":2,"width":3,"height":4,"maximized":false})",
                           R"({"x":1,"y":2,"width":3,"height":4,"maximized":false} trailing)"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_window_placement(text), std::nullopt);
  }
}

// The old copy puts the main window's place into the environment the restart
// hands on; without a main window it leaves the environment alone.
TEST(WindowHandover, HandsOverTheMainWindowsPlace) {
  os::unset_env(kRestartWindowVariable);
  shell::HeadlessBackend* backend = nullptr;
  zelqa::testing::ShellHarness harness(zelqa::testing::headless_backend(backend), [](shell::WindowShell&) {});
  ASSERT_EQ(harness.error(), "");
  harness.on_main([&] {
    must(harness.shell().create_window({.label = "other", .inner_size = {300, 200}}), "another window");
    hand_over_main_window(harness.shell());
  });
  EXPECT_EQ(os::get_env(kRestartWindowVariable), std::nullopt);
  harness.on_main([&] {
    must(harness.shell().create_window({.label = kMainWindowLabel, .inner_size = kMainWindowSize}), "main");
    backend->place_window(kMainWindowLabel, 210, 130, {1100, 680});
    (void)backend->maximize_window(kMainWindowLabel);
    hand_over_main_window(harness.shell());
  });
  const auto text = os::get_env(kRestartWindowVariable);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(parse_window_placement(*text), (shell::WindowPlacement{{210, 130, 1100, 680}, true}));
  os::unset_env(kRestartWindowVariable);
}

// Every close keeps the main window's place in the data home, whole, for the
// next start; without a main window nothing is kept, and a file that holds
// no placement (cut short, damaged by hand) is no placement.
TEST(WindowHandover, KeepsTheMainWindowsPlaceForTheNextStart) {
  zelqa::testing::TempDir home;
  shell::HeadlessBackend* backend = nullptr;
  zelqa::testing::ShellHarness harness(zelqa::testing::headless_backend(backend),
                                       [](shell::WindowShell&) {});
  ASSERT_EQ(harness.error(), "");
  EXPECT_EQ(kept_window_placement(home.path()), std::nullopt);
  harness.on_main([&] {
    must(harness.shell().create_window({.label = "other", .inner_size = {300, 200}}),
         "another window");
    keep_main_window_placement(harness.shell(), home.path());
  });
  EXPECT_FALSE(std::filesystem::exists(home / kWindowPlacementFileName));
  harness.on_main([&] {
    must(harness.shell().create_window({.label = kMainWindowLabel, .inner_size = kMainWindowSize}),
         "main");
    backend->place_window(kMainWindowLabel, -1500, 40, {1010, 650});
    keep_main_window_placement(harness.shell(), home.path());
  });
  EXPECT_EQ(kept_window_placement(home.path()),
            (shell::WindowPlacement{{-1500, 40, 1010, 650}, false}));
  // A later close replaces it.
  harness.on_main([&] {
    backend->place_window(kMainWindowLabel, 20, 30, {1200, 700});
    (void)backend->maximize_window(kMainWindowLabel);
    keep_main_window_placement(harness.shell(), home.path());
  });
  EXPECT_EQ(kept_window_placement(home.path()),
            (shell::WindowPlacement{{20, 30, 1200, 700}, true}));

  for (const char* text : {"", R"({"x":1,"y":2,"width":3)",
                           R"({"x":1,"y":2,"width":0,"height":4,"maximized":false})"}) {
    SCOPED_TRACE(text);
    std::ofstream(home / kWindowPlacementFileName, std::ios::trunc) << text;
    EXPECT_EQ(kept_window_placement(home.path()), std::nullopt);
  }
}

}  // namespace
}  // namespace zelqa::app
