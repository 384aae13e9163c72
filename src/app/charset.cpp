#include "app/charset.h"

#include <algorithm>
#include <cstdint>

namespace zelqa::app {
namespace {

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True when some byte is neither a letter, a digit nor one of `extra`.
bool has_byte_outside(std::string_view text, std::string_view extra) {
  return std::ranges::any_of(text, [extra](char c) {
    return !is_letter_or_digit(c) && extra.find(c) == std::string_view::npos;
  });
}

// Decodes one UTF-8 sequence at `text[i]`, advancing `i`. A byte that does not
// start a well-formed sequence decodes as itself, so that malformed input is
// still tested byte by byte rather than skipped.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
  }
  if (length == 0 || i + length > text.size()) {
    ++i;
    return lead;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) {
      ++i;
      return lead;
    }
    value = (value << 6) | (byte(i + k) & 0x3f);
  }
  i += length;
  return value;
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
