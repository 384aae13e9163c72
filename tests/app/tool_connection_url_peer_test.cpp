// The address rules of tool connections against Node's own WHATWG `URL` as
// the oracle: what Node cannot parse must be refused as not an address, and
// what it parses must pass exactly when it is http or https with a host and
// no user name or password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/tool_connections.h"
#include "testing/matchers.h"
#include "testing/node_url_oracle.h"
#include "testing/run_process.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;

// Every address gets the answer that Node's reading of it calls for.
TEST(ToolConnectionAddressOracle, AgreesWithNode) {
  const std::vector<std::string> inputs = {
      "http://localhost:3000/mcp",
      "https://tools.example.org/mcp",
      "HTTPS://TOOLS.EXAMPLE.ORG:443/",
      "http://127.0.0.1:8080",
      "http://[::1]:9000/mcp",
      "http://0x7f.1/",
      "  http://localhost/mcp  ",
      "\thttp://local\nhost/",
      "http://例子.测试/mcp",
      "localhost:3000/mcp",
      "tools.example.org/mcp",
      "/mcp",
      "mcp",
      "",
      " ",
      "not a url",
      "http://",
      "https:///x",
      "http:/localhost/",
      "http:localhost:3000",
      "http://user@localhost/",
      "http://user:secret@localhost/",
      "http://:secret@localhost/",
      "http://@localhost/",
      "http://:@localhost/",
      "https://a%40b@tools.example.org/",
      "ftp://tools.example.org/",
      "ws://localhost:3000/mcp",
      "wss://localhost:3000/mcp",
      "file:///tmp/mcp.sock",
      "file://host/share",
      "data:text/plain,hi",
      "javascript:alert(1)",
      "mailto:a@b.c",
      "foo://host/path",
      "foo:opaque",
      "http://localhost:65535/",
      "http://localhost:65536/",
      "http://local host/",
      "http://exa%20mple.org/",
      "http://[::1/",
      "http://999.1.1.1/",
      "http://1.2.3.4.5/",
      "http://xn--/",
  };
  const auto answers = testing::ask_node_url(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(nlohmann::json(inputs[i]).dump());
    records::McpServer server;
    server.name = "remote";
    server.transport = "streamable-http";
    server.url = inputs[i];
    const std::vector<records::McpServer> list = {server};
    const auto ours = validate_mcp_servers(list);
    const nlohmann::json& node = answers[i];
    if (!node.at("ok").get<bool>()) {
      EXPECT_THAT(ours, FailsWith(Eq(std::string(kToolAddressInvalidText))));
      continue;
    }
    const bool allowed = (node.at("protocol") == "http:" || node.at("protocol") == "https:") &&
                         node.at("hostname") != "" && node.at("username") == "" &&
                         node.at("password") == "";
    if (allowed) {
      EXPECT_THAT(ours, Succeeds());
    } else {
      EXPECT_THAT(ours, FailsWith(Eq(std::string(kToolAddressRuleText))));
    }
  }
}

}  // namespace
}  // namespace zelqa::app
