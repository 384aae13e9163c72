/*
 * Parses an absolute URL into its parts and writes it back in a normal form, along the lines of
 * the WHATWG URL standard. Url::parse checks and trims the text, then UrlParser runs a state
 * machine over it that fills in a Url. Host text goes through parse_host, which picks between
 * IPv6, opaque, domain and IPv4 forms and uses the Punycode and address helpers. The parts are
 * stored already percent-encoded, so path() and href() just join them.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zelqa::base {
namespace {

// Lies outside the byte values 0 to 255, so the end of the text cannot be confused with a zero
// byte inside it.
constexpr int kEof = -1;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A special scheme lets a backslash stand for a slash, has its host read as a domain or an
// address, and escapes an apostrophe in the query.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// --- Percent-encoding -------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Controls, DEL and the bytes of non-ASCII characters are in every set, so a two-byte character
  // such as U+00E9 becomes "%C3%A9".
  if (c < 0x20 || c > 0x7e) return true;
  const auto query = [c] { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; };
  const auto path = [&] { return query() || c == '?' || c == '`' || c == '{' || c == '}'; };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return query();
    case EncodeSet::special_query:
      return query() || c == '\'';
    case EncodeSet::path:
      return path();
    case EncodeSet::userinfo:
      // The range from '[' to '^' covers four characters: both square brackets, the backslash and
      // the caret.
      return path() || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// The percent sign is in none of the sets, so text that is already escaped passes unchanged: "%20"
// stays "%20" and does not become "%2520".
void percent_encode_byte(unsigned char c, EncodeSet set, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  for (const char c : bytes) percent_encode_byte(static_cast<unsigned char>(c), set, out);
  return out;
}

// --- Punycode (RFC 3492) ----------------------------------------------------

namespace punycode {

// The parameters of RFC 3492. encode and decode must use the same values, or a label would not
// read back as it was written.
constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700,
                        kInitialBias = 72, kInitialN = 128;

// Chooses the bias for the next number from the size of the last one, so that numbers of similar
// size take few digits. The first number is damped more strongly because it carries the jump from
// 128 up to the script in use. `points` is at least 1 at both calls, so the division holds.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  // The bound works out as 35 * 26 / 2 = 455; each division by 35 stands for one more digit, which
  // moves the bias by 36.
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// Values 0 to 25 are "a" to "z" and 26 to 35 are "0" to "9". Encoding writes lower case, which
// domain_to_ascii needs when it compares a label with its re-encoding.
char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> digit_value(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
  return std::nullopt;
}

// Writes the ASCII characters first, then a number for each other character, smallest code point
// first. The number says how many steps a decoder takes through positions and code points before
// it inserts the character. For "bücher" it is (252 - 128) * 6 + 1 = 745, written "kva", so the
// result is "bcher-kva". Nullopt means that a number would pass 32 bits.
std::optional<std::string> encode(const std::u32string& input) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::string out;
  for (const char32_t c : input) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // Without ASCII characters there is no delimiter: "ü" alone becomes "tda".
  if (basic > 0) out += '-';
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    std::uint32_t m = kMax;
    for (const char32_t c : input) {
      // Finds the smallest code point not yet written; one exists as long as `handled` is below
      // the input's size.
      if (c >= n && c < m) m = c;
    }
    // Compares by division because the product itself could overflow.
    if (m - n > (kMax - delta) / (handled + 1)) return std::nullopt;
    // Going up one code point means passing each of the `handled + 1` places where a character
    // could be inserted.
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : input) {
      // A smaller character is already in the decoder's text, so passing it is one step more; a
      // count that wraps to 0 has overflowed.
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          // The threshold for this digit, held between 1 and 26. A digit below it ends the number,
          // which is why numbers can follow each other without a separator.
          const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          out += digit_char(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit_char(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    // The step past the end of the text, where the decoder goes on to the next code point at
    // position 0.
    ++delta;
    ++n;
  }
  return out;
}

// Reverses encode: each number moves `i` on, the quotient by the new length raises the code point
// and the remainder is the place to insert. For "bcher-kva", 745 / 6 is 124 with 1 left over, so
// character 128 + 124 = 252, "ü", goes to index 1. Nullopt covers a bad digit, a number cut short
// and an overflow.
std::optional<std::u32string> decode(std::string_view input) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::u32string out;
  // The last hyphen is the delimiter, since the ASCII part may hold hyphens of its own while the
  // digits after it cannot.
  const auto delimiter = input.rfind('-');
  std::size_t pos = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(input[i]);
    }
    // A delimiter at the very start is a digit, not a separator.
    if (delimiter > 0) pos = delimiter + 1;
  }
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  while (pos < input.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return std::nullopt;
      const auto digit = digit_value(input[pos++]);
      if (!digit) return std::nullopt;
      // Tests before multiplying, so that a long number is refused and does not wrap round to some
      // other character.
      if (*digit > (kMax - i) / w) return std::nullopt;
      i += *digit * w;
      const std::uint32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (*digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto length = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMax - n) return std::nullopt;
    n += i / length;
    i %= length;
    // Surrogates and values beyond U+10FFFF are not characters.
    if (n > 0x10ffff || (n >= 0xd800 && n <= 0xdfff)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    // The next number counts from just after the inserted character, as encode does.
    ++i;
  }
  return out;
}

}  // namespace punycode

// --- Hosts ------------------------------------------------------------------

// Characters outside ASCII that the IDNA mapping keeps as they are, that are
// already in normal form on their own and that are written left to right: the
// only ones this parser takes in host names (see the header).
bool is_supported_domain_code_point(char32_t c) {
  if (c == 0xdf) return true;                                   // sharp s
  if (c >= 0xe0 && c <= 0xff) return c != 0xf7;                 // Latin-1 small letters
  // Capital and small letters alternate here, and whether the small one is odd or even changes
  // between the runs below, so the ranges cannot be merged.
  if (c >= 0x101 && c <= 0x12f) return (c % 2) == 1;            // Latin Extended-A small
  if (c == 0x135 || c == 0x137 || c == 0x138) return true;
  // U+0140 is left out because the IDNA mapping turns it into two characters.
  if (c >= 0x13a && c <= 0x148) return (c % 2) == 0 && c != 0x140;
  if (c >= 0x14b && c <= 0x177) return (c % 2) == 1;
  if (c >= 0x17a && c <= 0x17e) return (c % 2) == 0;
  if (c >= 0x3ac && c <= 0x3ce) return true;                    // Greek small letters
  if (c >= 0x430 && c <= 0x45f) return true;                    // Cyrillic small letters
  if (c >= 0x3041 && c <= 0x3096) return true;                  // Hiragana
  if (c >= 0x30a1 && c <= 0x30fa) return true;                  // Katakana
  if (c >= 0x4e00 && c <= 0x9fa5) return true;                  // CJK unified ideographs
  if (c >= 0xac00 && c <= 0xd7a3) return true;                  // Hangul syllables
  return false;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0a: case 0x0d: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, where a '%' can no longer start an escape: the host "a%25b"
// decodes to "a%b" and is refused.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Returns at least one part, so callers may use back() unchecked. An empty text gives one empty
// part, and "1.2." ends in an empty one. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool starts_with_xn(std::string_view label) {
  return label.size() >= 4 && equals_ignoring_ascii_case(label.substr(0, 4), "xn--");
}

// The IDNA ToASCII step of the host parser, within the supported characters.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    const auto labels = split(domain, '.');
    // Plain names need no more than lower case. Empty labels, as in "a..b", pass here.
    if (std::none_of(labels.begin(), labels.end(), starts_with_xn)) return ascii_lowercase(domain);
  }
  std::string out;
  bool first = true;
  for (const auto label : split(domain, '.')) {
    if (!first) out += '.';
    first = false;
    const auto code_points = decode_utf8(label);
    if (!code_points) return std::nullopt;
    std::u32string mapped;
    bool all_ascii = true;
    for (char32_t c : *code_points) {
      if (c < 0x80) {
        if (is_ascii_upper(c)) c = c - 'A' + 'a';
      } else if (!is_supported_domain_code_point(c)) {
        return std::nullopt;
      } else {
        all_ascii = false;
      }
      mapped += c;
    }
    std::string lowered;
    for (const char32_t c : mapped) {
      if (c < 0x80) lowered += static_cast<char>(c);
    }
    if (all_ascii) {
      if (starts_with_xn(lowered)) {
        // An encoded label must decode, in its one canonical encoding, to
        // supported characters.
        const auto decoded = punycode::decode(std::string_view(lowered).substr(4));
        // A bare "xn--" decodes to nothing and is refused.
        if (!decoded || decoded->empty()) return std::nullopt;
        for (const char32_t c : *decoded) {
          // The rule depends on the character: outside ASCII it must be a supported one, inside
          // ASCII it must not be a capital letter.
          if (c >= 0x80 ? !is_supported_domain_code_point(c) : is_ascii_upper(c)) {
            return std::nullopt;
          }
        }
        const auto again = punycode::encode(*decoded);
        if (!again || "xn--" + *again != lowered) return std::nullopt;
      }
      out += lowered;
      continue;
    }
    // A label with characters outside ASCII that already starts with the prefix would carry it
    // twice after encoding.
    if (mapped.size() >= 4 && mapped.compare(0, 4, U"xn--") == 0) return std::nullopt;
    const auto encoded = punycode::encode(mapped);
    if (!encoded) return std::nullopt;
    out += "xn--" + *encoded;
  }
  return out;
}

// Reads one part of an IPv4 address in decimal, octal ("0" prefix) or hex
// ("0x" prefix). Values past 2^32 saturate: they are refused anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A prefix with nothing after it counts as zero, so "0x" is 0. A lone "0" has no second
  // character and is read as decimal.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_digit_value(c));
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // The cap also keeps the next round in 64 bits: 2^40 * 16 + 15 is below 2^45.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain has to be an IPv4 address, by its last part and ignoring one dot at the
// end. Once this is true the name either parses as an address or is refused: "foo.0x1" and
// "1.2.3.4.5" are not taken as names.
bool ends_in_a_number(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Takes one to four parts, where the last one fills all the bytes that the others leave. "127.1"
// is 127 << 24 plus 1, that is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // With two parts the last may have 24 bits, with four parts 8; a lone number may use the full
  // 32.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xff);
    if (shift > 0) out += '.';
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces. Pieces are stored from the left as
// they come, and `compress` remembers where a "::" stood; the pieces after it move to the right
// end once their number is known. Without a "::" exactly eight pieces are required.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself uses up one piece, which stays zero. In "::1" the 1 is first stored as piece
    // 1 and later moved to piece 7.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // Stops after four digits; a fifth is then neither ':' nor the end, and the address is
    // refused.
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex turn out to begin a dotted IPv4 tail, so they are read again
      // as decimal.
      p -= length;
      // The tail fills two pieces, so it can begin no later than piece 6.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const auto number = static_cast<unsigned>(at(p) - '0');
          if (!piece) {
            piece = number;
          } else if (*piece == 0) {
            // A leading zero is refused here, unlike in parse_ipv4: "01" is not a valid part.
            return std::nullopt;
          } else {
            piece = *piece * 10 + number;
          }
          if (*piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one piece: 192 and 168 give 192 * 256 + 168 = 0xc0a8.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the very end promises a piece that does not come.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Moves the pieces after the "::" to the end, last one first. For "1::2:3", `compress` is 2
    // and two pieces follow it: piece 3 goes to 7 and piece 2 to 6, which leaves zeros between.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its own colon, so one more completes the "::"; at the
      // start there is none yet.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // Digits come out lowest first and go in at the front. The body runs once even for zero, which
    // gives "0" with no padding.
    do {
      piece.insert(piece.begin(), kHex[v & 0xf]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// `ipv4` is set when the host is an IPv4 address, with `text` its dotted form. Names, opaque hosts
// and IPv6 addresses leave it empty.
struct ParsedHost {
  std::string text;
  std::optional<std::uint32_t> ipv4;
};

// Brackets mean IPv6 under any scheme. Otherwise `special` decides between an opaque host, which
// is merely checked and escaped, and a domain, which is decoded, mapped to ASCII and perhaps read
// as an IPv4 address.
std::optional<ParsedHost> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv6(*address), std::nullopt};
  }
  // An opaque host keeps its case and its escapes as written, and it may be empty.
  if (!special) {
    for (const char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
    }
    return ParsedHost{percent_encode(input, EncodeSet::c0_control), std::nullopt};
  }
  // Decoding comes first, so "ex%61mple.com" is the same host as "example.com". The forbidden
  // characters are tested on the result, so a slash written as "%2F" is caught as well.
  const std::string domain = percent_decode(input);
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  for (const char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return ParsedHost{serialize_ipv4(*address), *address};
  }
  return ParsedHost{std::move(*ascii), std::nullopt};
}

// --- Paths ------------------------------------------------------------------

bool is_windows_drive_letter(std::string_view s) {
  // Also takes the old form "C|", which the path state rewrites to "C:".
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// An escaped dot counts as a dot, so "%2e" and "%2E" segments are resolved like "." in a path.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_ascii_case(s, ".%2e") ||
         equals_ignoring_ascii_case(s, "%2e.") || equals_ignoring_ascii_case(s, "%2e%2e");
}

}  // namespace

// A '%' without two hex digits after it stays as it is. Decoded bytes are not decoded again:
// "%2541" gives "%41". The result can hold any byte, even text that is not valid UTF-8.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() && is_ascii_hex_digit(bytes[i + 1]) &&
        is_ascii_hex_digit(bytes[i + 2])) {
      out += static_cast<char>(hex_digit_value(bytes[i + 1]) * 16 + hex_digit_value(bytes[i + 2]));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// --- The basic URL parser (no base URL, no state override) ------------------

class UrlParser {
 public:
  explicit UrlParser(std::string input) : in_(std::move(input)) {}

  // Each turn looks at the byte under `p`, and `p` moves on after the switch, so a case that does
  // `--p` hands the same byte to the next state. The end arrives as kEof, and the loop stops once
  // a state has taken it without stepping back. The finished Url is moved out, so a parser runs
  // once.
  Result<Url> run() {
    enum class State {
      scheme_start, scheme, no_scheme, special_authority_slashes,
      special_authority_ignore_slashes, path_or_authority, authority, host, port, file,
      file_slash, file_host, path_start, path, opaque_path, query, fragment,
    };
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    std::ptrdiff_t p = 0;
    const auto remaining_starts_with = [&](char c) { return p + 1 < n && in_[p + 1] == c; };

    for (;;) {
      const int c = p < n ? static_cast<unsigned char>(in_[p]) : kEof;
      // Worked out anew each turn because the scheme becomes known on the way. In the turn that
      // stores the scheme this value is out of date, so that case asks the Url again.
      const bool special = url_.is_special();
      switch (state) {
        case State::scheme_start:
          if (is_ascii_alpha(c)) {
            buffer += ascii_lower(static_cast<char>(c));
            state = State::scheme;
          } else {
            state = State::no_scheme;
            --p;
          }
          break;

        case State::scheme:
          if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += ascii_lower(static_cast<char>(c));
          } else if (c == ':') {
            url_.scheme_ = std::move(buffer);
            buffer.clear();
            if (url_.scheme_ == "file") {
              state = State::file;
            } else if (url_.is_special()) {
              state = State::special_authority_slashes;
            } else if (remaining_starts_with('/')) {
              state = State::path_or_authority;
              ++p;
            } else {
              // Setting this marks a URL whose path is one plain text without segments, as in
              // "mailto:a@b".
              url_.opaque_path_ = std::string();
              state = State::opaque_path;
            }
          } else {
            buffer.clear();
            state = State::no_scheme;
            p = -1;
          }
          break;

        case State::no_scheme:
          // Without a base URL a relative reference cannot be resolved.
          return fail("not an absolute URL");

        case State::special_authority_slashes:
          if (c == '/' && remaining_starts_with('/')) {
            state = State::special_authority_ignore_slashes;
            ++p;
          } else {
            state = State::special_authority_ignore_slashes;
            --p;
          }
          break;

        case State::special_authority_ignore_slashes:
          if (c != '/' && c != '\\') {
            state = State::authority;
            --p;
          }
          break;

        case State::path_or_authority:
          // The first slash is already behind `p`, so a slash here is the second one and starts an
          // authority.
          if (c == '/') {
            state = State::authority;
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::authority:
          if (c == '@') {
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (const char b : buffer) {
              // The first colon ends the user name; later ones belong to the password and are
              // escaped, so "u:p:q@" has the password "p%3Aq".
              if (b == ':' && !password_token_seen) {
                password_token_seen = true;
                continue;
              }
              percent_encode_byte(static_cast<unsigned char>(b), EncodeSet::userinfo,
                                  password_token_seen ? url_.password_ : url_.username_);
            }
            buffer.clear();
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (at_sign_seen && buffer.empty()) return fail("missing host");
            // What was collected since the last '@' is the host and port. `p` goes back to just
            // before it, and the step after the switch lands on its first byte.
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::host;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::host:
          // Colons within brackets belong to an IPv6 address and do not start a port.
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail("missing host");
            TRY(set_host(buffer, special));
            buffer.clear();
            state = State::port;
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            --p;
            if (special && buffer.empty()) return fail("missing host");
            TRY(set_host(buffer, special));
            buffer.clear();
            state = State::path_start;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::port:
          if (is_ascii_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (const char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                // Checked after each digit, so a long run of digits cannot overflow; leading zeros
                // do no harm.
                if (port > 65535) return fail("port out of range");
              }
              if (default_port(url_.scheme_) == port) {
                url_.port_.reset();
              } else {
                url_.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::path_start;
            --p;
          } else {
            return fail("invalid port");
          }
          break;

        case State::file:
          url_.scheme_ = "file";
          url_.host_ = std::string();
          if (c == '/' || c == '\\') {
            state = State::file_slash;
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::file_slash:
          if (c == '/' || c == '\\') {
            state = State::file_host;
          } else {
            state = State::path;
            --p;
          }
          break;

        case State::file_host:
          if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            --p;
            // The buffer is kept here, because the path state goes on with it as the start of the
            // first segment.
            if (is_windows_drive_letter(buffer)) {
              // "file://C:/x": the drive letter is the first path segment.
              state = State::path;
            } else if (buffer.empty()) {
              url_.host_ = std::string();
              state = State::path_start;
            } else {
              TRY(set_host(buffer, true));
              if (url_.host_ == "localhost") url_.host_ = std::string();
              buffer.clear();
              state = State::path_start;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::path_start:
          if (special) {
            state = State::path;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            state = State::path;
            if (c != '/') --p;
          }
          break;

        case State::path:
          if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
            const bool slash = c == '/' || (special && c == '\\');
            // Drops the segment before it. When no slash follows, an empty segment is added so
            // that the path still ends in a slash: "/a/b/.." becomes "/a/".
            if (is_double_dot(buffer)) {
              shorten_path();
              if (!slash) url_.path_segments_.emplace_back();
            } else if (is_single_dot(buffer) && !slash) {
              url_.path_segments_.emplace_back();
            } else if (!is_single_dot(buffer)) {
              if (url_.scheme_ == "file" && url_.path_segments_.empty() &&
                  is_windows_drive_letter(buffer)) {
                buffer[1] = ':';
              }
              url_.path_segments_.push_back(buffer);
            }
            buffer.clear();
            if (c == '?') {
              url_.query_ = std::string();
              state = State::query;
            }
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::path, buffer);
          }
          break;

        case State::opaque_path:
          if (c == '?') {
            url_.query_ = std::string();
            state = State::query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::fragment;
          } else if (c != kEof) {
            // The narrowest set: spaces and quotes inside an opaque path stay as they are.
            percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::c0_control,
                                *url_.opaque_path_);
          }
          break;

        case State::query:
          if (c == '#' || c == kEof) {
            *url_.query_ += percent_encode(
                buffer, special ? EncodeSet::special_query : EncodeSet::query);
            buffer.clear();
            if (c == '#') {
              url_.fragment_ = std::string();
              state = State::fragment;
            }
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::fragment:
          if (c != kEof) {
            percent_encode_byte(static_cast<unsigned char>(c), EncodeSet::fragment,
                                *url_.fragment_);
          }
          break;
      }
      if (p >= n) break;
      ++p;
    }
    return std::move(url_);
  }

 private:
  // Sets the text and the IPv4 value together, so that they describe the same host. After a
  // failure the Url keeps what it had.
  Result<void> set_host(std::string_view text, bool special) {
    auto host = parse_host(text, special);
    if (!host) return fail("invalid host");
    url_.host_ = std::move(host->text);
    url_.ipv4_ = host->ipv4;
    return ok();
  }

  void shorten_path() {
    auto& path = url_.path_segments_;
    if (url_.scheme_ == "file" && path.size() == 1 &&
        is_normalized_windows_drive_letter(path.front())) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  std::string in_;
  Url url_;
};

Result<Url> Url::parse(std::string_view input) {
  // Checked once for the whole text, which lets the states work byte by byte without splitting
  // hairs over characters.
  if (!decode_utf8(input)) return fail("URL is not valid UTF-8");
  // Leading and trailing C0 controls and spaces go, and so does every tab and
  // line break inside.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(input.size());
  for (const char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return UrlParser(std::move(cleaned)).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

// Each segment brings its own slash in front, so one empty segment is "/" and no segments give an
// empty path.
std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : path_segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_segments_.size() > 1 && path_segments_.front().empty()) {
    // Keeps "web+demo:/.//x" from reading back as a URL with a host.
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

}  // namespace zelqa::base
