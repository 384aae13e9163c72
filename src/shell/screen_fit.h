// Where a window that reopens at a kept place goes, so that the user can
// always reach it: the monitors may have changed since the place was kept
// (one unplugged, a smaller screen, another resolution). Plain values only,
// so that the GTK module and the tests share the one rule.
#pragma once

#include <algorithm>
#include <optional>
#include <span>

#include "shell/shell_types.h"

namespace zelqa::shell {

struct ScreenFit {
  Rect rect;
  // False: the place lies on no monitor, so the window manager places the
  // window (at the fitted size) as it places a new one.
  bool keep_position = true;
  friend bool operator==(const ScreenFit&, const ScreenFit&) = default;
};

inline double overlap_area(const Rect& a, const Rect& b) {
  const double width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const double height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return width > 0 && height > 0 ? width * height : 0;
}

// `wanted` goes onto the work area it overlaps most: no larger than that area
// (nor smaller than `min_size`), and moved inside it when it sticks out. A
// place on no work area takes the first area's size limit and leaves the
// position to the window manager. Without work areas `wanted` stands.
inline ScreenFit fit_on_screen(const Rect& wanted, std::span<const Rect> work_areas,
                               Size min_size) {
  if (work_areas.empty()) return {wanted, true};
  const Rect* area = nullptr;
  double best = 0;
  for (const Rect& candidate : work_areas) {
    const double overlap = overlap_area(wanted, candidate);
    if (overlap > best) {
      best = overlap;
      area = &candidate;
    }
  }
  const bool keep_position = area != nullptr;
  if (area == nullptr) area = &work_areas.front();
  Rect fitted = wanted;
  fitted.width = std::max(std::min(wanted.width, area->width), min_size.width);
  fitted.height = std::max(std::min(wanted.height, area->height), min_size.height);
  if (keep_position) {
    // Right and bottom edges first, so that a window larger than the area
    // (held by its minimum size) keeps its top-left corner, and its title
    // bar, on the area.
    fitted.x = std::max(std::min(wanted.x, area->x + area->width - fitted.width), area->x);
    fitted.y = std::max(std::min(wanted.y, area->y + area->height - fitted.height), area->y);
  }
  return {fitted, keep_position};
}

}  // namespace zelqa::shell
