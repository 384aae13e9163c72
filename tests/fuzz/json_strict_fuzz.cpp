// The strict JSON reader: whatever it accepts is valid JSON that nlohmann's
// own reader takes to the same value, its text reads back to the same value,
// and marking repeated keys never loses a text that refusing them accepts.
#include <cstddef>
#include <cstdint>

#include "base/json_strict.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelqa::base::parse_json_strict;
  using zelqa::base::RepeatedKeys;
  const auto text = zelqa::fuzz::as_text(data, size);
  // A small depth limit too, so the limit itself is exercised.
  const zelqa::base::JsonLimits shallow{.max_depth = static_cast<std::size_t>(size % 8)};
  (void)parse_json_strict(text, shallow);

  const auto strict = parse_json_strict(text);
  const auto marked = parse_json_strict(text, {}, RepeatedKeys::Mark);
  if (!strict) return 0;
  ZELQA_FUZZ_CHECK(marked && *marked == *strict, "marking repeats reads what refusing them reads");
  ZELQA_FUZZ_CHECK(nlohmann::json::accept(text), "an accepted text is JSON");
  ZELQA_FUZZ_CHECK(nlohmann::json::parse(text) == *strict, "the value is the one JSON gives");
  const std::string written = strict->dump();
  const auto again = parse_json_strict(written);
  ZELQA_FUZZ_CHECK(again && *again == *strict, "the written text reads back to the same value");
  ZELQA_FUZZ_CHECK(again->dump() == written, "writing is stable");
  return 0;
}
