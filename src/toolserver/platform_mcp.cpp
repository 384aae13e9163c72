#include "toolserver/platform_mcp.h"

#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "toolserver/detail/write_all.h"
#include "toolserver/mcp_line_reader.h"
#include "toolserver/mcp_message.h"
#include "toolserver/mcp_request_key.h"

namespace zelqa::toolserver {
namespace {

// The one reply, around the request's id; keys in ascending order.
constexpr std::string_view kReplyHead =
    R"({"error":{"code":-32001,"message":"旧平台工具未接入账号隔离，已停用"},"id":)";
constexpr std::string_view kReplyTail = R"(,"jsonrpc":"2.0"})"
                                        "\n";

}  // namespace

std::optional<std::string> platform_mcp_reply(std::string_view line) {
  const McpLine read = read_mcp_line(line);
  // Every request gets the one reply, also one the strict reader refused.
  const nlohmann::json* id = read.refused ? &read.refused->id : nullptr;
  if (read.message && read.message->is_object()) {
    const auto member = read.message->find("id");
    if (member != read.message->end()) id = &*member;
  }
  if (id == nullptr) return std::nullopt;  // unreadable lines, arrays, bare values, notifications
  std::string reply(kReplyHead);
  reply += mcp_request_key(*id);
  reply += kReplyTail;
  return reply;
}

int run_platform_mcp() {
  // A client that went away must end the mode with a status, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  McpLineReader reader(STDIN_FILENO, kPlatformMcpMaxLineBytes);
  std::string line;
  while (reader.next(line) == LineStatus::Line) {
    const auto reply = platform_mcp_reply(line);
    // Standard output is unbuffered here: one write is the flush.
    if (reply && !detail::write_all(STDOUT_FILENO, *reply)) return 1;
  }
  return 0;
}

}  // namespace zelqa::toolserver
