#include "toolserver/mcp_reply.h"

#include <utility>

#include "toolserver/mcp_request_key.h"

namespace zelqa::toolserver {

McpReply McpReply::with_result_text(nlohmann::json id,
                                    std::shared_ptr<const std::string> result_text) {
  McpReply reply(nlohmann::json{{"id", std::move(id)}, {"jsonrpc", "2.0"}});
  reply.result_text = std::move(result_text);
  return reply;
}

McpReply::Line McpReply::line() const {
  // The non-recursive writer: an id nested as deep as a line allows is
  // echoed without exhausting the worker's stack.
  if (!result_text) return {.own = mcp_request_key(object) + '\n', .shared = {}, .tail = {}};
  std::string head = R"({"id":)";
  head += mcp_request_key(object.at("id"));
  head += R"(,"jsonrpc":"2.0","result":)";
  return {.own = std::move(head), .shared = *result_text, .tail = "}\n"};
}

}  // namespace zelqa::toolserver
