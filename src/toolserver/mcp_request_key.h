// The text under which an MCP endpoint knows a request: the compact JSON of
// its "id" value, exactly as the JSON writer writes it. The number 1, the
// number 1.0 and the text "1" are three different keys; null is "null".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zelqa::toolserver {

// Compact JSON of `id`, the same bytes as `id.dump()`. Written without
// recursion, so an id nested as deep as a line allows cannot exhaust the
// stack the way the recursive writer would.
std::string mcp_request_key(const nlohmann::json& id);

}  // namespace zelqa::toolserver
