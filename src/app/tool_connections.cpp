/*
 * Decides whether a list of tool connections may be kept, stopping at the first broken rule. The
 * public function walks the entries and hands the name, transport and environment names to small
 * helpers. The set of names seen so far lives for one call, so nothing is shared between calls.
 */
#include "app/tool_connections.h"

#include <string>
#include <unordered_set>

#include "base/ascii.h"
#include "base/url.h"
#include "base/utf8.h"

namespace zelqa::app {
namespace {

constexpr std::size_t kMaxToolNameBytes = 32;

// Length, characters, no "__", and not one of the program's own prefixes (in
// exactly these letters: the agent's built-in tools are named that way).
bool is_allowed_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxToolNameBytes) return false;
  for (const char c : name) {
    if (!base::is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  // "my_tool" passes and "my__tool" does not.
  if (name.find("__") != std::string_view::npos) return false;
  return !name.starts_with("kavrel") && !name.starts_with("zelqa");
}

bool is_allowed_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!base::is_ascii_alnum(c) && c != '_') return false;
  }
  return true;
}

base::Result<void> check_transport(const records::McpServer& server) {
  if (server.transport == "streamable-http") {
    auto url = base::Url::parse(server.url);
    if (!url) return base::fail(std::string(kToolAddressInvalidText));
    const bool web_scheme = url->scheme() == "http" || url->scheme() == "https";
    if (!web_scheme || !url->has_host() || url->host().empty() || !url->username().empty() ||
        !url->password().empty()) {
      return base::fail(std::string(kToolAddressRuleText));
    }
    return base::ok();
  }
  // A command of nothing but blanks counts as missing, and an unknown transport falls through to
  // the same error.
  if (server.transport == "stdio" && !base::is_blank(server.command)) return base::ok();
  return base::fail(std::string(kToolTransportRuleText));
}

}  // namespace

base::Result<void> validate_mcp_servers(std::span<const records::McpServer> servers) {
  // The views point into the caller's records, which must stay unchanged during the call.
  std::unordered_set<std::string_view> seen;
  for (const records::McpServer& server : servers) {
    // The insert reports false for a name already in the set. Names are compared byte by byte, so
    // "Git" and "git" may stand together.
    if (!is_allowed_tool_name(server.name) || !seen.insert(server.name).second) {
      return base::fail(std::string(kToolNameRuleText));
    }
    TRY(check_transport(server));
    for (const auto& [name, value] : server.env) {
      if (!is_allowed_env_name(name)) return base::fail(std::string(kToolEnvNameRuleText));
    }
  }
  return base::ok();
}

}  // namespace zelqa::app
