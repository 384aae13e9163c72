#include "toolserver/mcp_request_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::toolserver {
namespace {

using Json = nlohmann::json;

// The key is the writer's compact form of the parsed id, so ids that differ
// in type or spelling of number stay different keys.
TEST(McpRequestKey, MatchesCompactWriterForEveryKindOfId) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "1"},
      {"1.0", "1.0"},
      {"-7", "-7"},
      {"1.5e3", "1500.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"1\"", "\"1\""},
      {"\"a\\\"b\\\\c\\n\"", "\"a\\\"b\\\\c\\n\""},
      {"\"\\u0001\"", "\"\\u0001\""},
      {"\"\xe5\xb7\xb2\"", "\"\xe5\xb7\xb2\""},
      {"null", "null"},
      {"true", "true"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, [2, []], {}]", "[1,[2,[]],{}]"},
      {"{\"b\": 1, \"a\": {\"d\": [null, \"x\"], \"c\": false}}",
       "{\"a\":{\"c\":false,\"d\":[null,\"x\"]},\"b\":1}"},
  };
  for (const auto& [source, expected] : cases) {
    SCOPED_TRACE(source);
    const Json id = Json::parse(source);
    EXPECT_EQ(mcp_request_key(id), expected);
    EXPECT_EQ(mcp_request_key(id), id.dump());
  }
}

// An id nested far deeper than a recursive writer survives is still written.
TEST(McpRequestKey, WritesDeeplyNestedIdWithoutRecursion) {
  constexpr int kDepth = 200'000;
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const Json id = Json::parse(text);
  EXPECT_EQ(mcp_request_key(id), text);
  std::string objects;
  for (int i = 0; i < kDepth; ++i) objects += "{\"k\":";
  objects += "0" + std::string(kDepth, '}');
  EXPECT_EQ(mcp_request_key(Json::parse(objects)), objects);
}

}  // namespace
}  // namespace zelqa::toolserver
