// The small text readers of the toolkit, each against its writer: a date-time
// that reads is written and read back to the same instant (the writer takes
// every instant the reader gives); Base64 has exactly one accepted text per
// byte string and encodes every byte string; a UUID that reads is written in
// its one canonical form and reads back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "base/base64.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "fuzz_check.h"

namespace {

using namespace zelqa::base;

void check_time(std::string_view text) {
  if (const auto seconds = parse_rfc3339(text)) {
    ZELQA_FUZZ_CHECK(*seconds >= kEarliestTextTime && *seconds <= kLatestTextTime,
                     "a read time has a text");
    const auto again = parse_rfc3339(format_rfc3339(*seconds));
    ZELQA_FUZZ_CHECK(again && *again == *seconds, "seconds round-trip through the text");
  }
  if (const auto ms = parse_rfc3339_ms(text)) {
    const auto again = parse_rfc3339_ms(format_rfc3339_ms(*ms));
    ZELQA_FUZZ_CHECK(again && *again == *ms, "milliseconds round-trip through the text");
    const auto seconds = parse_rfc3339(text);
    ZELQA_FUZZ_CHECK(seconds && *seconds == (*ms >= 0 ? *ms / 1000 : (*ms - 999) / 1000),
                     "both readers agree on the second");
  }
}

void check_base64(std::string_view text) {
  if (const auto bytes = base64_decode(text)) {
    ZELQA_FUZZ_CHECK(base64_encode(*bytes) == text, "a standard text is the one text of its bytes");
  }
  if (const auto bytes = base64url_decode(text)) {
    std::string_view unpadded = text;
    while (unpadded.ends_with('=')) unpadded.remove_suffix(1);
    ZELQA_FUZZ_CHECK(base64url_encode(*bytes) == unpadded,
                     "a URL-safe text is the one text of its bytes");
  }
  const auto standard = base64_decode(base64_encode(text));
  ZELQA_FUZZ_CHECK(standard && *standard == text, "any bytes round-trip through standard Base64");
  const auto url_safe = base64url_decode(base64url_encode(text));
  ZELQA_FUZZ_CHECK(url_safe && *url_safe == text, "any bytes round-trip through URL-safe Base64");
}

void check_uuid(std::string_view text) {
  const auto uuid = Uuid::parse(text);
  if (!uuid) return;
  const std::string canonical = uuid->to_string();
  ZELQA_FUZZ_CHECK(canonical.size() == 36 &&
                       canonical.find_first_not_of("0123456789abcdef-") == std::string::npos,
                   "the written form is hyphenated lower-case hex");
  const auto again = Uuid::parse(canonical);
  ZELQA_FUZZ_CHECK(again && *again == *uuid, "the written form reads back to the same bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = zelqa::fuzz::as_text(data, size);
  check_time(text);
  check_base64(text);
  check_uuid(text);
  return 0;
}
