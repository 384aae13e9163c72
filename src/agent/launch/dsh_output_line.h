// What the agent's output lines tell the program: the announcement of its
// address and the report of a damaged native module.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelqa::agent::launch {

inline constexpr std::string_view kDshAddressPrefix = "http://127.0.0.1:";

// The agent's URL in a line of its output, when the line holds an
// announcement: the prefix, the digits after it and, after at least one
// digit, a path from "/" up to the first space, tab, carriage return or line
// feed.
std::optional<std::string> dsh_announced_url(std::string_view line);

// Whether the line reports a native module that does not fit the runtime.
bool is_damaged_runtime_line(std::string_view line);

}  // namespace zelqa::agent::launch
