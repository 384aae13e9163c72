// Character-set tests for identifiers and other short texts taken from the
// front end, a model or a server. Unless said otherwise they look at bytes:
// "letters" are ASCII A-Z and a-z, "digits" ASCII 0-9.
#pragma once

#include <optional>
#include <string_view>

namespace zelqa::app {

// True when some byte is not a letter, digit, "-" or "_"; the empty text gives
// false, so callers check the length themselves.
bool id_has_invalid_char(std::string_view text);
// True when some byte is not a letter, digit, "@", ".", "_", "+" or "-".
bool email_has_invalid_char(std::string_view text);
// True when some byte is not a letter, digit, ".", "_" or "-".
bool version_has_invalid_char(std::string_view text);
// True when some byte is not a letter, digit, "-", ".", ":" or "_".
bool ref_has_invalid_char(std::string_view text);

// True when the text is 1 to 128 bytes of letters, digits, "-" and "_".
bool identifier_chars_check(std::string_view text);

// True when a text is present, at most 4,096 bytes long and holds no NUL byte.
bool c_string_check(std::optional<std::string_view> text);

// True when one of the pieces between "/" is exactly "..".
bool has_dot_dot_segment(std::string_view text);

// True when the text holds "<", ">", a control character below U+0020, or a
// character from U+007F to U+009F. Read as Unicode characters: the bytes of
// a multi-byte character never count as C1 controls.
bool header_unsafe_chars(std::string_view text);

// True when every byte is a letter, digit or one of "-_[]=.<>,~"; true for the
// empty text. Used on Python package specifications before they are installed.
bool name_chars_allowed(std::string_view text);

}  // namespace zelqa::app
