// Which SVG documents the figure editor accepts, and the hiding of embedded
// raster images from model requests. Every SVG that enters the system (a
// model's reply, an imported file, a saved figure version, the SVG that R
// writes) goes through `sanitize_svg`. All operations are pure functions of
// their arguments: no files, no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqa::figures {

// The largest SVG text the check reads.
inline constexpr std::size_t kMaxSvgBytes = 64'000'000;

// The start of every hidden image's reference; a UUID follows.
inline constexpr std::string_view kHiddenImagePrefix = "#zelqa-embedded-";

// One image taken out of an SVG before a model request; held in document order
// by the task that made it, never stored.
struct HiddenImage {
  std::string reference;  // kHiddenImagePrefix and a random version-4 UUID
  std::string value;      // the data URL that stood there
  friend bool operator==(const HiddenImage&, const HiddenImage&) = default;
};

struct HiddenSvgImages {
  std::string svg;
  std::vector<HiddenImage> images;
};

// The SVG cut out of a model's reply and trimmed, once it passed `sanitize_svg`.
base::Result<std::string> extract_reply_svg(std::string_view reply);

// Succeeds when the text is one static SVG drawing: one svg root, nothing
// executable, no outside resource except embedded raster images, styles that
// point only inside the document. The text is never changed.
base::Result<void> sanitize_svg(std::string_view svg);

// Succeeds when a style sheet or one attribute value reaches nothing outside
// the document and runs nothing.
base::Result<void> check_svg_style(std::string_view style);

// The text of an SVG file chosen for import, written out again without its
// SVG 1.1 document type declaration, once it passed `sanitize_svg`. Errors are
// Chinese.
base::Result<std::string> prepare_imported_svg(std::string_view file_text);

// The SVG with each embedded image of an "image" element replaced by a fresh
// reference, and the images taken out, in document order.
base::Result<HiddenSvgImages> hide_svg_images(std::string_view svg);

// The model's SVG with each reference of `images` replaced by its image again.
// A reference the model invented or altered fails the whole edit. Does not run
// `sanitize_svg`: the caller checks the restored figure.
base::Result<std::string> restore_svg_images(std::string_view svg,
                                             const std::vector<HiddenImage>& images);

}  // namespace zelqa::figures
