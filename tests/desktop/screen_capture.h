// Looking at what the test display shows: opening it, and capturing a
// rectangle of its root window as RGB, saved as PNG among the build folder's
// artefacts. Include it last: Xlib's macros (None, Bool, Status) clash with
// names in other headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "testing/run_process.h"

namespace zelqa::desktop {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// A window may go between a listing and a question about it; that request
// then fails with BadWindow, which Xlib would turn into an exit.
inline int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

inline DisplayPtr open_display(const std::string& name) {
  XSetErrorHandler(ignore_x_errors);
  return DisplayPtr(XOpenDisplay(name.c_str()), &XCloseDisplay);
}

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
  }
};

// One screen capture of a rectangle, as 8-bit RGB.
struct Shot {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;

  // Mean relative luminance, 0 (black) to 1 (white).
  double luminance() const {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3 * 7) {
      sum += (0.2126 * rgb[i] + 0.7152 * rgb[i + 1] + 0.0722 * rgb[i + 2]) / 255.0;
      ++count;
    }
    return count == 0 ? 0 : sum / static_cast<double>(count);
  }

  // Distinct colours on a sparse grid: a page that has drawn its text and
  // controls has many, a bare background one or two.
  std::size_t colours() const {
    std::set<int> seen;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3 * 13) seen.insert(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
    return seen.size();
  }

  // The colour at (x, y) as 0xRRGGBB.
  int at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    return rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2];
  }

  // Luminance 0 to 255 at (x, y), averaged over its 3 by 3 neighbourhood
  // (cut at the edges).
  double blurred_luminance(int x, int y) const {
    double sum = 0;
    int count = 0;
    for (int ny = std::max(0, y - 1); ny <= std::min(height - 1, y + 1); ++ny) {
      for (int nx = std::max(0, x - 1); nx <= std::min(width - 1, x + 1); ++nx) {
        const int c = at(nx, ny);
        sum += 0.2126 * (c >> 16) + 0.7152 * ((c >> 8) & 0xff) + 0.0722 * (c & 0xff);
        ++count;
      }
    }
    return sum / count;
  }

  void save(const std::string& file_name) const {
    const auto folder = std::filesystem::path(testing::test_bin_dir()).parent_path() / "artefacts";
    std::filesystem::create_directories(folder);
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, (folder / file_name).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
};

// How many pixels of two shots of one size differ strongly once each is
// blurred by a pixel: the same glyph drawn at another subpixel phase (its
// anti-aliasing shifted by less than a pixel) differs in none or a few,
// another glyph in many. Shots of different sizes differ everywhere.
inline int strongly_differing_pixels(const Shot& a, const Shot& b, double threshold = 40) {
  if (a.width != b.width || a.height != b.height) return a.width * a.height + b.width * b.height;
  int count = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (std::abs(a.blurred_luminance(x, y) - b.blurred_luminance(x, y)) > threshold) ++count;
    }
  }
  return count;
}

// `area` of the root window, cut to the screen.
inline std::optional<Shot> capture(Display* display, Geometry area) {
  const int screen = DefaultScreen(display);
  area.width = std::min(area.width, DisplayWidth(display, screen) - area.x);
  area.height = std::min(area.height, DisplayHeight(display, screen) - area.y);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  XImage* image = XGetImage(display, DefaultRootWindow(display), area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Shot shot{area.width, area.height, {}};
  shot.rgb.reserve(static_cast<std::size_t>(area.width * area.height * 3));
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      shot.rgb.push_back(static_cast<unsigned char>((pixel & image->red_mask) >> 16));
      shot.rgb.push_back(static_cast<unsigned char>((pixel & image->green_mask) >> 8));
      shot.rgb.push_back(static_cast<unsigned char>(pixel & image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

}  // namespace zelqa::desktop
