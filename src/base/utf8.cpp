#include "base/utf8.h"

#include <cstdint>

namespace zelqa::base {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xc0) == 0x80; }

// What one read found: a code point of `length` bytes, or (ok false) a broken
// part of `length` bytes, at least one: the longest beginning of a sequence
// that could still have been well-formed.
struct Read {
  bool ok = false;
  char32_t code_point = 0;
  std::size_t length = 1;
};

// Reads one sequence at the start of non-empty `bytes`. Strict reading bounds
// the second byte as the Unicode standard's table of well-formed sequences
// does, which refuses overlong forms, surrogates and code points above
// U+10FFFF on the byte where they show.
Read read_one(std::string_view bytes, Utf8Reading reading) {
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  if (b0 < 0x80) return {true, b0, 1};
  const bool strict = reading == Utf8Reading::strict;
  std::size_t length = 0;
  char32_t cp = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if ((b0 & 0xe0) == 0xc0) {
    if (strict && b0 < 0xc2) return {};
    length = 2, cp = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, cp = b0 & 0x0f;
    if (strict && b0 == 0xe0) low = 0xa0;
    if (strict && b0 == 0xed) high = 0x9f;
  } else if ((b0 & 0xf8) == 0xf0) {
    if (strict && b0 > 0xf4) return {};
    length = 4, cp = b0 & 0x07;
    if (strict && b0 == 0xf0) low = 0x90;
    if (strict && b0 == 0xf4) high = 0x8f;
  } else {
    return {};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return {false, 0, i};
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) return {false, 0, i};
    cp = (cp << 6) | (b & 0x3f);
  }
  return {true, cp, length};
}

// The last well-formed sequence of `bytes`, if it ends in one.
std::optional<Utf8Sequence> decode_last(std::string_view bytes) {
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    const auto start = bytes.substr(bytes.size() - length);
    if (is_continuation(start[0])) continue;
    auto decoded = decode_utf8_sequence(start);
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

// The bytes with each broken part, or each byte of one, replaced.
std::string lossy_utf8(std::string_view bytes, bool per_byte) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const Read read = read_one(bytes, Utf8Reading::strict);
    out.append(read.ok ? bytes.substr(0, read.length) : kReplacement);
    bytes.remove_prefix(read.ok || !per_byte ? read.length : 1);
  }
  return out;
}

}  // namespace

std::optional<Utf8Sequence> decode_utf8_sequence(std::string_view bytes, Utf8Reading reading) {
  if (bytes.empty()) return std::nullopt;
  const Read read = read_one(bytes, reading);
  if (!read.ok) return std::nullopt;
  return Utf8Sequence{read.code_point, read.length};
}

std::optional<std::u32string> decode_utf8(std::string_view bytes) {
  std::u32string out;
  while (!bytes.empty()) {
    const Read read = read_one(bytes, Utf8Reading::strict);
    if (!read.ok) return std::nullopt;
    out += read.code_point;
    bytes.remove_prefix(read.length);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Fast path for runs of ASCII.
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Read read = read_one(bytes.substr(i), Utf8Reading::strict);
    if (!read.ok) return false;
    i += read.length;
  }
  return true;
}

std::string lossy_utf8_per_part(std::string_view bytes) { return lossy_utf8(bytes, false); }

std::string lossy_utf8_per_byte(std::string_view bytes) { return lossy_utf8(bytes, true); }

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const auto decoded = decode_utf8_sequence(text);
    if (!decoded || !is_unicode_white_space(decoded->code_point)) break;
    text.remove_prefix(decoded->length);
  }
  while (!text.empty()) {
    const auto decoded = decode_last(text);
    if (!decoded || !is_unicode_white_space(decoded->code_point)) break;
    text.remove_suffix(decoded->length);
  }
  return text;
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && is_continuation(text[end])) --end;
  return text.substr(0, end);
}

std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t start = text.size() - max_bytes;
  while (start < text.size() && is_continuation(text[start])) ++start;
  return text.substr(start);
}

std::string_view utf8_without_cut_end(std::string_view bytes) {
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto b = static_cast<std::uint8_t>(bytes[bytes.size() - back]);
    if (is_continuation(static_cast<char>(b))) continue;  // look further back
    std::size_t length = 1;
    if ((b & 0xe0) == 0xc0)
      length = 2;
    else if ((b & 0xf0) == 0xe0)
      length = 3;
    else if ((b & 0xf8) == 0xf0)
      length = 4;
    return length > back ? bytes.substr(0, bytes.size() - back) : bytes;
  }
  return bytes;
}

std::string_view utf8_first_characters(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && is_continuation(text[end])) ++end;
  }
  return text.substr(0, end);
}

}  // namespace zelqa::base
