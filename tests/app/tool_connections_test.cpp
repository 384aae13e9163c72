#include "app/tool_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;

records::McpServer stdio(std::string name, std::string command = "npx") {
  records::McpServer server;
  server.name = std::move(name);
  server.transport = "stdio";
  server.command = std::move(command);
  return server;
}

records::McpServer http(std::string name, std::string url) {
  records::McpServer server;
  server.name = std::move(name);
  server.transport = "streamable-http";
  server.url = std::move(url);
  return server;
}

struct Case {
  std::string label;
  std::vector<records::McpServer> servers;
  std::string error;  // empty: the list passes
};

void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto result = validate_mcp_servers(c.servers);
    if (c.error.empty()) {
      EXPECT_THAT(result, Succeeds());
    } else {
      EXPECT_THAT(result, FailsWith(Eq(c.error)));
    }
  }
}

const std::string kName(kToolNameRuleText);
const std::string kTransport(kToolTransportRuleText);
const std::string kBadAddress(kToolAddressInvalidText);
const std::string kAddressRule(kToolAddressRuleText);
const std::string kEnvName(kToolEnvNameRuleText);

// Names: 1 to 32 bytes of ASCII letters, digits, "-" and "_", no "__", not
// beginning with the program's own lower-case prefixes, unique byte for byte.
TEST(ValidateMcpServers, NameRules) {
  expect_cases({
      {"empty list", {}, ""},
      {"32 letters", {stdio(std::string(32, 'a'))}, ""},
      {"33 letters", {stdio(std::string(33, 'a'))}, kName},
      {"empty name", {stdio("")}, kName},
      {"hyphen and underscore", {stdio("my-tool_2")}, ""},
      {"short hyphenated", {stdio("a-b")}, ""},
      {"double underscore", {stdio("my__tool")}, kName},
      {"blank inside", {stdio("my tool")}, kName},
      {"Chinese characters", {stdio("工具")}, kName},
      {"dot", {stdio("my.tool")}, kName},
      {"slash", {stdio("../tool")}, kName},
      {"reserved kavrel", {stdio("kavrel")}, kName},
      {"reserved kavrel_x", {stdio("kavrel_x")}, kName},
      {"almost reserved", {stdio("kavre")}, ""},
      {"reserved zelqa", {stdio("zelqa")}, kName},
      {"reserved zelqa1", {stdio("zelqa1")}, kName},
      {"other letter case passes", {stdio("Zelqa")}, ""},
      {"names differing in case", {stdio("files"), stdio("Files")}, ""},
      {"repeated name", {stdio("files"), stdio("files")}, kName},
  });
}

// Transports: "stdio" needs a command that is not blank; "streamable-http" an
// absolute http(s) URL with a host and no user or password; anything else is
// refused. Fields of the other transport are not looked at.
TEST(ValidateMcpServers, TransportRules) {
  auto upper = stdio("t");
  upper.transport = "STDIO";
  auto none = stdio("t");
  none.transport = "";
  auto http_with_command = http("t", "https://tools.example.org/mcp");
  http_with_command.command = "";
  auto stdio_with_bad_url = stdio("t");
  stdio_with_bad_url.url = "not a url";
  auto disabled = stdio("t", " ");
  disabled.enabled = false;
  expect_cases({
      {"stdio with command", {stdio("t", "uvx")}, ""},
      {"stdio with blank command", {stdio("t", " \t ")}, kTransport},
      {"stdio with ideographic space only", {stdio("t", "\u3000")}, kTransport},
      {"switched off still checked", {disabled}, kTransport},
      {"capital STDIO", {upper}, kTransport},
      {"empty transport", {none}, kTransport},
      {"stdio ignores its url", {stdio_with_bad_url}, ""},
      {"http ignores its command", {http_with_command}, ""},
      {"http loopback", {http("t", "http://localhost:3000/mcp")}, ""},
      {"plain http public host", {http("t", "http://tools.example.org/mcp")}, ""},
      {"https with port", {http("t", "https://tools.example.org:8443/mcp?x=1")}, ""},
      {"no scheme parses as scheme localhost", {http("t", "localhost:3000/mcp")}, kAddressRule},
      {"user name", {http("t", "http://user@localhost:3000/mcp")}, kAddressRule},
      {"user and password", {http("t", "https://u:p@tools.example.org/")}, kAddressRule},
      {"password only", {http("t", "https://:p@tools.example.org/")}, kAddressRule},
      {"ftp scheme", {http("t", "ftp://tools.example.org/")}, kAddressRule},
      {"file scheme", {http("t", "file:///tmp/mcp")}, kAddressRule},
      {"javascript scheme", {http("t", "javascript:alert(1)")}, kAddressRule},
      {"not a url", {http("t", "not a url")}, kBadAddress},
      {"empty url", {http("t", "")}, kBadAddress},
      {"bad port", {http("t", "http://localhost:99999/")}, kBadAddress},
  });
}

// Environment names: non-empty ASCII letters, digits and "_" for both
// transports; values are not checked.
TEST(ValidateMcpServers, EnvironmentNameRules) {
  const auto with_env = [](records::McpServer server, std::string name, std::string value) {
    server.env[std::move(name)] = std::move(value);
    return server;
  };
  expect_cases({
      {"good name, empty value", {with_env(stdio("t"), "MY_VAR_2", "")}, ""},
      {"hyphen", {with_env(stdio("t"), "MY-VAR", "1")}, kEnvName},
      {"empty name", {with_env(stdio("t"), "", "1")}, kEnvName},
      {"equals sign", {with_env(stdio("t"), "A=B", "1")}, kEnvName},
      {"http entry too", {with_env(http("t", "http://localhost/"), "MY VAR", "1")}, kEnvName},
      {"value with anything", {with_env(stdio("t"), "TOKEN", "a b\n=c")}, ""},
  });
}

// The first broken rule in list order wins: entry by entry, and within an
// entry name before transport before environment.
TEST(ValidateMcpServers, FirstBrokenRuleWins) {
  auto bad_everything = http("kavrel", "not a url");
  bad_everything.env["MY-VAR"] = "";
  auto bad_transport_and_env = stdio("t", "");
  bad_transport_and_env.env["MY-VAR"] = "";
  auto bad_env = stdio("u");
  bad_env.env["MY-VAR"] = "";
  expect_cases({
      {"name before transport and env", {bad_everything}, kName},
      {"transport before env", {bad_transport_and_env}, kTransport},
      {"second entry's text", {stdio("good"), bad_env}, kEnvName},
      {"earlier entry decides", {bad_env, stdio("x", "")}, kEnvName},
  });
}

}  // namespace
}  // namespace zelqa::app
