#include "shell/screen_fit.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelqa::shell {
namespace {

// A kept place reopens where the user can reach it: on the monitor it
// overlaps most, moved in when it sticks out, no larger than that monitor
// (nor smaller than the minimum); on no monitor the size is fitted to the
// first one and the window manager places it.
TEST(ScreenFit, KeepsTheWindowOnAMonitor) {
  const Size min{960, 600};
  const std::vector<Rect> one{{0, 0, 1600, 1000}};
  // A second monitor to the left of the first, smaller.
  const std::vector<Rect> two{{0, 0, 1600, 1000}, {-1280, 100, 1280, 800}};
  struct Case {
    const char* what;
    Rect wanted;
    std::vector<Rect> areas;
    ScreenFit expected;
  };
  const Case cases[] = {
      {"inside", {123, 77, 1100, 660}, one, {{123, 77, 1100, 660}, true}},
      {"sticking out right and below", {900, 700, 1100, 660}, one, {{500, 340, 1100, 660}, true}},
      {"sticking out left and above", {-200, -50, 1100, 660}, one, {{0, 0, 1100, 660}, true}},
      {"larger than the monitor", {10, 10, 2400, 1500}, one, {{0, 0, 1600, 1000}, true}},
      {"on the second monitor", {-1200, 150, 1000, 640}, two, {{-1200, 150, 1000, 640}, true}},
      {"mostly on the second, larger than it",
       {-1300, 50, 1400, 900},
       two,
       {{-1280, 100, 1280, 800}, true}},
      {"on a monitor that is gone", {-3000, 0, 1100, 660}, one, {{-3000, 0, 1100, 660}, false}},
      {"gone and larger than what is left",
       {4000, 0, 2000, 1200},
       one,
       {{4000, 0, 1600, 1000}, false}},
      {"a monitor smaller than the minimum",
       {0, 0, 1240, 720},
       {{0, 0, 800, 500}},
       {{0, 0, 960, 600}, true}},
      {"no monitors known", {5, 6, 1240, 720}, {}, {{5, 6, 1240, 720}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenFit fit = fit_on_screen(c.wanted, c.areas, min);
    EXPECT_EQ(fit.keep_position, c.expected.keep_position);
    EXPECT_EQ(fit.rect, c.expected.rect)
        << fit.rect.x << "," << fit.rect.y << " " << fit.rect.width << "x" << fit.rect.height;
  }
}

}  // namespace
}  // namespace zelqa::shell
