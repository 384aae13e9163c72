/*
 * Changes case in a copy, byte by byte; the comparison folds each pair of bytes as it goes, so it
 * builds no strings, and texts of different lengths are unequal.
 */
#include "base/ascii.h"

#include <algorithm>

namespace zelqa::base {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace zelqa::base
