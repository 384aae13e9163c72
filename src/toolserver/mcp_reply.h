// One reply of the SSH tool server, as the worker writes it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

  // The reply as one line of compact JSON (keys in ascending byte order)
  // with its line feed, in pieces that are written one after the other: a
  // result written once per process is not copied into the line.
  struct Line {
    std::string own;          // the reply's own text, up to the shared result
    std::string_view shared;  // the result written once per process, or ""
    std::string_view tail;    // what follows it, with the line feed
  };
  Line line() const;

  nlohmann::json object;
  std::shared_ptr<const std::string> result_text;
};

}  // namespace zelqa::toolserver
