#include "app/charset.h"

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zelqa::app {
namespace {

// True when some byte is neither a letter, a digit nor one of `extra`.
bool has_byte_outside(std::string_view text, std::string_view extra) {
  return std::ranges::any_of(text, [extra](char c) {
    return !base::is_ascii_alnum(c) && extra.find(c) == std::string_view::npos;
  });
}

// The character at `text[i]`, advancing `i`. Read by structure, so that an
// overlong "<" is still "<"; a byte that starts no sequence reads as itself,
// so that malformed input is still tested byte by byte rather than skipped.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  if (const auto sequence =
          base::decode_utf8_sequence(text.substr(i), base::Utf8Reading::structural)) {
    i += sequence->length;
    return sequence->code_point;
  }
  return static_cast<std::uint8_t>(text[i++]);
}

}  // namespace

bool id_has_invalid_char(std::string_view text) { return has_byte_outside(text, "-_"); }

bool email_has_invalid_char(std::string_view text) { return has_byte_outside(text, "@._+-"); }

bool version_has_invalid_char(std::string_view text) { return has_byte_outside(text, "._-"); }

bool ref_has_invalid_char(std::string_view text) { return has_byte_outside(text, "-.:_"); }

bool identifier_chars_check(std::string_view text) {
  return !text.empty() && text.size() <= 128 && !id_has_invalid_char(text);
}

bool c_string_check(std::optional<std::string_view> text) {
  return text.has_value() && text->size() <= 4096 && text->find('\0') == std::string_view::npos;
}

bool has_dot_dot_segment(std::string_view text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view piece =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool header_unsafe_chars(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_code_point(text, i);
    if (c == U'<' || c == U'>' || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  }
  return false;
}

bool name_chars_allowed(std::string_view text) { return !has_byte_outside(text, "-_[]=.<>,~"); }

}  // namespace zelqa::app
