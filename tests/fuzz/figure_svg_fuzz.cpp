// The figure SVG rules: whatever the check accepts, libxml2 (as an oracle,
// loading nothing) reads as XML and finds nothing forbidden in it; so does
// every text that an import or a reply extraction hands on; hiding and
// restoring images gives back the same canonical document.
#include <cstddef>
#include <cstdint>

#include "figures/figure_svg.h"
#include "fuzz_check.h"
#include "svg_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelqa::figures;
  const std::string_view text = zelqa::fuzz::as_text(data, size);
  const bool accepted = sanitize_svg(text).has_value();
  if (accepted) {
    ZELQA_FUZZ_CHECK(!zelqa::fuzz::forbidden_svg_content(text).has_value(),
                     "an accepted SVG is XML and holds nothing forbidden");
  }
  if (auto imported = prepare_imported_svg(text)) {
    ZELQA_FUZZ_CHECK(sanitize_svg(*imported).has_value(), "an import passes the check");
    ZELQA_FUZZ_CHECK(!zelqa::fuzz::forbidden_svg_content(*imported).has_value(),
                     "an import holds nothing forbidden");
  }
  if (auto extracted = extract_reply_svg(text)) {
    ZELQA_FUZZ_CHECK(!zelqa::fuzz::forbidden_svg_content(*extracted).has_value(),
                     "an extracted SVG holds nothing forbidden");
  }
  auto hidden = hide_svg_images(text);
  if (hidden) {
    for (const auto& image : hidden->images) {
      ZELQA_FUZZ_CHECK(hidden->svg.find(image.value) == std::string::npos || image.value.size() < 64,
                       "hidden image data stays out of the text");
    }
    // Only a reference that stood in the text before hiding can fail.
    auto restored = restore_svg_images(hidden->svg, hidden->images);
    ZELQA_FUZZ_CHECK(restored.has_value() || restored.error().message ==
                         "The model changed an original image reference; your current figure is unchanged",
                     "what hiding writes reads again");
    if (accepted && restored) {
      ZELQA_FUZZ_CHECK(sanitize_svg(*restored).has_value(), "a restored accepted SVG is accepted");
      ZELQA_FUZZ_CHECK(zelqa::fuzz::canonical_xml(*restored) == zelqa::fuzz::canonical_xml(text),
                       "hiding and restoring keep the canonical document");
    }
  }
  return 0;
}
