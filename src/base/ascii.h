// ASCII character classes and case, independent of the C locale: protocol
// names, header names, hosts, codes and file extensions compare this way.
// The classes take a code point, so a byte above 0x7f or a decoded character
// beyond ASCII is simply no member.
#pragma once

#include <string>
#include <string_view>

namespace zelqa::base {

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char32_t c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char32_t c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char32_t c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_alnum(char32_t c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// 1 to `most_bytes` ASCII letters, digits, "-" and "_": an id that can stand
// in a file name or a command line as it is.
constexpr bool is_plain_id(std::string_view id, std::size_t most_bytes) {
  if (id.empty() || id.size() > most_bytes) return false;
  for (const char c : id) {
    if (!is_ascii_alnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}
constexpr bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_digit_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

constexpr char ascii_lower(char c) {
  return is_ascii_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) {
  return is_ascii_lower(static_cast<unsigned char>(c)) ? static_cast<char>(c - 'a' + 'A') : c;
}

// The text with A-Z (or a-z) changed; every other byte kept.
std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace zelqa::base
