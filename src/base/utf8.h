#pragma once

#include <cstddef>
#include <string_view>

namespace zelqa::base {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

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

}  // namespace zelqa::base
