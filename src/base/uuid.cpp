/*
 * Converts between UUID text and its 16 bytes, and makes random ones. Parsing picks the form by
 * length, strips any braces or prefix and leaves the digit checks to one shared reader, so
 * whatever form was read prints back hyphenated in lower case.
 */
#include "base/uuid.h"

#include "base/ascii.h"
#include "base/random.h"

namespace zelqa::base {
namespace {

// Reads exactly 32 hex digits, skipping hyphens at the 8-4-4-4-12 positions
// when `hyphenated` is set.
std::optional<std::array<std::uint8_t, 16>> read_digits(std::string_view text, bool hyphenated) {
  const std::size_t expected = hyphenated ? 36 : 32;
  if (text.size() != expected) return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair moves up to make room for the second: "4f" gives 0x04, then 0x4f.
    // Hyphens do not advance `nibble`, so it ends at 32 and the index stays within the 16 bytes.
    bytes[nibble / 2] = static_cast<std::uint8_t>((bytes[nibble / 2] << 4) | v);
    ++nibble;
  }
  return bytes;
}

}  // namespace

Uuid Uuid::make_v4() {
  Uuid id;
  fill_random(id.bytes_.data(), id.bytes_.size());
  // Version 4 fills the high half of byte 6 and the variant bits 10 the top of byte 8: 0xff
  // becomes 0x4f and 0xbf. The other 122 bits stay random.
  id.bytes_[6] = static_cast<std::uint8_t>((id.bytes_[6] & 0x0f) | 0x40);
  id.bytes_[8] = static_cast<std::uint8_t>((id.bytes_[8] & 0x3f) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  std::optional<std::array<std::uint8_t, 16>> bytes;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == 32) {
    bytes = read_digits(text, false);
  } else if (text.size() == 36) {
    bytes = read_digits(text, true);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    bytes = read_digits(text.substr(1, 36), true);
  } else if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
    bytes = read_digits(text.substr(kUrn.size()), true);
  }
  if (!bytes) return std::nullopt;
  Uuid id;
  id.bytes_ = *bytes;
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0f]);
  }
  return out;
}

}  // namespace zelqa::base
