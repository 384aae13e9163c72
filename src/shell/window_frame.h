// Where a press in a view of an undecorated window acts on the window itself:
// near the window's edges it resizes the window, on the page's marked drag
// regions (less the controls inside them) it moves it, anywhere else it
// belongs to the page. Plain values only, so that the GTK module and the
// tests share the one rule.
#pragma once

#include "shell/shell_types.h"

namespace zelqa::shell {

enum class FrameEdge { NorthWest, North, NorthEast, West, East, SouthWest, South, SouthEast };

struct FrameHit {
  enum class Kind { Page, Move, Resize };
  Kind kind = Kind::Page;
  FrameEdge edge = FrameEdge::North;  // Resize only
  friend bool operator==(const FrameHit&, const FrameHit&) = default;
};

// How far in from the window's edges a press resizes it, and how far along an
// edge from a corner it resizes both ways; logical pixels.
inline constexpr double kResizeBorder = 6;
inline constexpr double kResizeCorner = 16;

inline bool rect_contains(const Rect& rect, double x, double y) {
  return x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height;
}

// `view_x`, `view_y`: the press in the view; `window_x`, `window_y`: the same
// press in the window, whose inner size is `window`. A window that cannot be
// resized now (maximised) has no resize border.
inline FrameHit frame_hit(const DragRegions& regions, double view_x, double view_y, double window_x,
                          double window_y, Size window, bool resizable) {
  if (resizable) {
    const bool left = window_x < kResizeBorder;
    const bool right = window_x >= window.width - kResizeBorder;
    const bool top = window_y < kResizeBorder;
    const bool bottom = window_y >= window.height - kResizeBorder;
    if (left || right || top || bottom) {
      const bool near_left = window_x < kResizeCorner;
      const bool near_right = window_x >= window.width - kResizeCorner;
      const bool near_top = window_y < kResizeCorner;
      const bool near_bottom = window_y >= window.height - kResizeCorner;
      const auto resize = [](FrameEdge edge) { return FrameHit{FrameHit::Kind::Resize, edge}; };
      if ((left && near_top) || (top && near_left)) return resize(FrameEdge::NorthWest);
      if ((right && near_top) || (top && near_right)) return resize(FrameEdge::NorthEast);
      if ((left && near_bottom) || (bottom && near_left)) return resize(FrameEdge::SouthWest);
      if ((right && near_bottom) || (bottom && near_right)) return resize(FrameEdge::SouthEast);
      if (left) return resize(FrameEdge::West);
      if (right) return resize(FrameEdge::East);
      if (top) return resize(FrameEdge::North);
      return resize(FrameEdge::South);
    }
  }
  for (const Rect& excluded : regions.exclude) {
    if (rect_contains(excluded, view_x, view_y)) return {};
  }
  for (const Rect& drag : regions.drag) {
    if (rect_contains(drag, view_x, view_y)) return {FrameHit::Kind::Move};
  }
  return {};
}

}  // namespace zelqa::shell
