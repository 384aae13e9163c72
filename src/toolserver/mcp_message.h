// How the tool servers read one line of their input. The line goes through
// the strict reader with its depth limit, so nothing nested deeper reaches
// the handlers, which copy, compare and write values recursively. A request
// that the strict reader refuses (nested too deep, a key given twice) is not
// run, but it is still answered when its "id" can be read, so that the agent
// does not wait for a reply that never comes.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::toolserver {

inline constexpr int kMcpInvalidRequestCode = -32600;
inline constexpr char kMcpInvalidRequestText[] = "Invalid Request: ";

struct McpLine {
  // A JSON object whose "id" member (given once, any value) and "method"
  // member (when it is a text) were read although the strict reader refused
  // the whole; `reason` is the strict reader's.
  struct Refused {
    nlohmann::json id;
    std::optional<std::string> method;
    std::string reason;
  };
  // The line's value, when the strict reader reads it.
  std::optional<nlohmann::json> message;
  std::optional<Refused> refused;
};

McpLine read_mcp_line(std::string_view line);

// The error reply to a refused request: kMcpInvalidRequestCode under the
// request's own id, with the strict reader's reason.
nlohmann::json mcp_refusal_reply(McpLine::Refused refused);

}  // namespace zelqa::toolserver
