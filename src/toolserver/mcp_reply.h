// One reply of the SSH tool server, as the worker writes it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace zelqa::toolserver {

// The reply object, or the request's id with a result that is already
// written as compact JSON text: a large result that is the same for every
// request (the tool catalogue) is written once per process, not per request.
struct McpReply {
  // The whole reply object: {"error" or "result", "id", "jsonrpc"}.
  McpReply(nlohmann::json object)
      : object(std::move(object)) {}  // NOLINT: replies are built as objects
  // {"id", "jsonrpc": "2.0", "result"} with `result_text` as the result.
  static McpReply with_result_text(nlohmann::json id,
                                   std::shared_ptr<const std::string> result_text);

  // The reply as one line of compact JSON (keys in ascending byte order),
  // without its line feed.
  std::string line() const;

  nlohmann::json object;
  std::shared_ptr<const std::string> result_text;
};

}  // namespace zelqa::toolserver
