// Which input lines the MCP modes take for requests, told with the project's
// strict reader and nlohmann's own lenient one: a line that reads strictly is
// a request when it is an object with an "id"; a line that only the lenient
// reader reads is a refused request when it is an object whose "id" (and
// "method", when it has one) stands once at its top.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_strict.h"
#include "toolserver/mcp_request_key.h"

namespace zelqa::fuzz {

struct ExpectedRequest {
  std::string key;     // the request key of its id
  std::string method;  // its "method" when that is a text, else empty
  bool refused = false;
};

inline std::optional<ExpectedRequest> expected_request(std::string_view line) {
  using nlohmann::json;
  const auto method_of = [](const json& message) {
    const auto method = message.find("method");
    return method != message.end() && method->is_string() ? method->get<std::string>()
                                                          : std::string();
  };
  if (const auto strict = base::parse_json_strict(line)) {
    if (!strict->is_object() || !strict->contains("id")) return std::nullopt;
    return ExpectedRequest{toolserver::mcp_request_key(strict->at("id")), method_of(*strict), false};
  }
  if (line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  int ids = 0;
  int methods = 0;
  const json lenient = json::parse(
      line,
      [&](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
          ids += parsed == "id";
          methods += parsed == "method";
        }
        return true;
      },
      /*allow_exceptions=*/false);
  if (!lenient.is_object() || ids != 1 || methods > 1) return std::nullopt;
  return ExpectedRequest{toolserver::mcp_request_key(lenient.at("id")), method_of(lenient), true};
}

}  // namespace zelqa::fuzz
