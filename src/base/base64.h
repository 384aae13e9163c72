// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet ("-" and "_") without it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::base {

// Standard alphabet, padded with "=" to a multiple of four characters.
std::string base64_encode(std::string_view bytes);
// Reads the padded standard form only. Refuses any other character (white space
// included), missing or misplaced padding, and unused bits that are not zero, so
// that each byte string has exactly one accepted text.
Result<std::string> base64_decode(std::string_view text);

// URL-safe alphabet without padding, as used in URLs and tokens.
std::string base64url_encode(std::string_view bytes);
// Reads the URL-safe alphabet, with or without the padding; otherwise as strict
// as base64_decode.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace zelqa::base
