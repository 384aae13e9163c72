// Reading a URL's query the way an HTML form encodes it: pairs split at "&"
// and at the first "=", "+" for a space and "%XY" for a byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelqa::base {

// One name or value of a form-encoded query.
std::string form_decode(std::string_view text);

// The pairs in order, repeated names included; empty pieces between two "&"
// are skipped, a piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_query(std::string_view query);

}  // namespace zelqa::base
