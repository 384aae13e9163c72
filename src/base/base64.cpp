/*
 * Turns bytes into Base64 text and back. One encoder and one decoder serve both alphabets: the
 * public functions choose the alphabet or its reverse table and the padding rule. The decoder
 * checks padding, characters and length before it builds any output, and checks the leftover bits
 * last, so a failure returns an error and no partial bytes.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace zelqa::base {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its place in the alphabet, or -1 for a byte outside it. All 256 values
// have an entry, so the decoder can index with any input byte once it is cast to unsigned.
constexpr std::array<std::int8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr auto kStandardValues = reverse_table(kStandard);
constexpr auto kUrlSafeValues = reverse_table(kUrlSafe);

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters. Without padding this is slightly more
  // than needed.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The unsigned step matters: a negative char would otherwise be sign-extended and set bits
  // belonging to its neighbours.
  auto at = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left gives two characters, the second filled up with four zero bits: "M" (77) splits
  // into 19 and 16, hence "TQ==".
  if (rest == 1) {
    const std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(alphabet[v >> 18 & 63]);
    out.push_back(alphabet[v >> 12 & 63]);
    out.push_back(alphabet[v >> 6 & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

enum class Padding { Required, Optional };

Result<std::string> decode(std::string_view text, const std::array<std::int8_t, 256>& values,
                           Padding padding) {
  // Take off the padding; what remains must be alphabet characters only.
  std::size_t padded = 0;
  // Takes off at most two; a third "=" stays in the text and is refused below as bad padding.
  while (padded < 2 && !text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padded;
  }
  for (char c : text) {
    if (values[static_cast<unsigned char>(c)] < 0) {
      return fail(c == '=' ? "bad Base64 padding" : "invalid Base64 character");
    }
  }
  const std::size_t rest = text.size() % 4;
  // A single leftover character carries 6 bits, too few for a byte.
  if (rest == 1) return fail("Base64 text of impossible length");
  if (padded > 0 || padding == Padding::Required) {
    // With padding, the characters and the "=" must fill whole groups of four.
    if ((rest + padded) % 4 != 0 || (rest == 0 && padded != 0)) {
      return fail("bad Base64 padding");
    }
  }

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t accumulator = 0;
  // Counts the bits not yet written out. It goes 6, 4, 2, 0 over a group of four, so older bits
  // shifted off the top of the accumulator have already been used.
  int bits = 0;
  for (char c : text) {
    const std::int8_t v = values[static_cast<unsigned char>(c)];
    accumulator = accumulator << 6 | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(accumulator >> bits & 0xff));
    }
  }
  // The last character's unused low bits must be zero, or two texts would give
  // the same bytes.
  if ((accumulator & ((1u << bits) - 1)) != 0) return fail("non-canonical Base64 text");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }

Result<std::string> base64_decode(std::string_view text) {
  return decode(text, kStandardValues, Padding::Required);
}

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlSafe, false); }

Result<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafeValues, Padding::Optional);
}

}  // namespace zelqa::base
