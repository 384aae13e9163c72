#include "shell/window_frame.h"

#include <gtest/gtest.h>

namespace zelqa::shell {
namespace {

// Where a press acts in a 1000 by 600 window whose view starts 0, 0 in it,
// with a title bar 40 high marked to drag, less its two buttons: the edges and
// corners resize (only while the window can be resized), the bar moves the
// window, its buttons and the page below belong to the page.
TEST(WindowFrame, PressesOnEdgesBarAndPage) {
  const DragRegions title_bar{{{0, 0, 1000, 40}}, {{908, 0, 46, 40}, {954, 0, 46, 40}}};
  const Size window{1000, 600};
  const FrameHit page{};
  const FrameHit move{FrameHit::Kind::Move};
  const auto resize = [](FrameEdge edge) { return FrameHit{FrameHit::Kind::Resize, edge}; };
  struct Case {
    const char* what;
    double x;
    double y;
    bool resizable;
    FrameHit expected;
  };
  const Case cases[] = {
      {"title bar", 300, 20, true, move},
      {"title bar, left end past the border", 6, 20, true, move},
      {"a window button", 930, 20, true, page},
      {"the close button's right edge zone", 990, 20, true, page},
      {"page below the bar", 300, 40, true, page},
      {"page", 500, 300, true, page},
      {"top edge over the bar", 300, 2, true, resize(FrameEdge::North)},
      {"top edge when maximised", 300, 2, false, move},
      {"left edge", 0, 300, true, resize(FrameEdge::West)},
      {"right edge", 999, 300, true, resize(FrameEdge::East)},
      {"bottom edge", 500, 595, true, resize(FrameEdge::South)},
      {"bottom edge when maximised", 500, 595, false, page},
      {"top-left corner", 1, 1, true, resize(FrameEdge::NorthWest)},
      {"top-left, along the top", 12, 3, true, resize(FrameEdge::NorthWest)},
      {"top-left, along the left", 3, 12, true, resize(FrameEdge::NorthWest)},
      {"top-right corner", 998, 1, true, resize(FrameEdge::NorthEast)},
      {"bottom-left corner", 2, 598, true, resize(FrameEdge::SouthWest)},
      {"bottom-right corner", 998, 598, true, resize(FrameEdge::SouthEast)},
      {"bottom-right, along the bottom", 990, 597, true, resize(FrameEdge::SouthEast)},
      {"right edge over the close button", 996, 20, true, resize(FrameEdge::East)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(frame_hit(title_bar, c.x, c.y, c.x, c.y, window, c.resizable), c.expected);
  }
}

// The regions are in the view's coordinates, the edges in the window's: a
// view placed lower in the window drags where its own bar is.
TEST(WindowFrame, RegionsAreTheViewsOwn) {
  const DragRegions bar{{{0, 0, 400, 30}}, {}};
  const Size window{800, 600};
  EXPECT_EQ(frame_hit(bar, 100, 10, 100, 110, window, true).kind, FrameHit::Kind::Move);
  EXPECT_EQ(frame_hit(bar, 100, -90, 100, 10, window, true).kind, FrameHit::Kind::Page);
  EXPECT_EQ(frame_hit(DragRegions{}, 100, 10, 100, 10, window, true).kind, FrameHit::Kind::Page);
}

}  // namespace
}  // namespace zelqa::shell
