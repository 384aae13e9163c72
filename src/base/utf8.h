// The one UTF-8 reader of the program: validity, decoding, lossy conversion,
// cutting without splitting a character, and Unicode white space.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::base {

// How a sequence is read.
enum class Utf8Reading {
  // Well-formed only: no overlong forms, no surrogates, nothing above U+10FFFF.
  strict,
  // Any lead byte with the continuation bytes it announces, whatever value
  // they make: for checks that must see what a lenient reader downstream
  // would take a sequence for (an overlong "<" is still "<").
  structural,
};

struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The sequence at the start of `bytes`; nullopt when it is malformed or cut
// short (or `bytes` is empty).
std::optional<Utf8Sequence> decode_utf8_sequence(std::string_view bytes,
                                                 Utf8Reading reading = Utf8Reading::strict);

// The code points of well-formed UTF-8; nullopt for anything else.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each broken part replaced by U+FFFD. The two differ only
// in what one replacement stands for, and both forms are kept because texts
// already shown and stored use them:
// - `lossy_utf8_per_part`: the longest beginning of a well-formed sequence (so a cut
//   three-byte character is one U+FFFD), as web browsers decode;
// - `lossy_utf8_per_byte`: each byte that is not part of a well-formed
//   sequence (a cut three-byte character is two).
std::string lossy_utf8_per_part(std::string_view bytes);
std::string lossy_utf8_per_byte(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// The text without Unicode white space at both ends. Expects valid UTF-8;
// invalid bytes are never taken for white space.
std::string_view trim_unicode(std::string_view text);

// True when the text is empty or only Unicode white space.
bool is_blank(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not cut a UTF-8
// sequence in two.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The last `max_bytes` bytes, less the continuation bytes at their start, so
// that the suffix begins at a character.
std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes);

// The text less a last sequence that its lead byte announces longer than
// what is left, as a bounded read leaves it.
std::string_view utf8_without_cut_end(std::string_view bytes);

// The first `count` characters, counted by their lead bytes.
std::string_view utf8_first_characters(std::string_view text, std::size_t count);

}  // namespace zelqa::base
