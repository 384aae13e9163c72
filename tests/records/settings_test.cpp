#include "records/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_strict.h"
#include "testing/matchers.h"

namespace zelqa::records {
namespace {

using ::testing::HasSubstr;
using zelqa::testing::FailsWith;

nlohmann::json parse(std::string_view text) { return must(base::parse_json_strict(text), "test JSON"); }

// An entry with only `name` takes every table default and writes all seven keys back, `enabled` null.
TEST(McpServerRecord, NameOnlyTakesDefaultsAndWritesAllKeys) {
  auto server = mcp_server_from_json(parse(R"({"name":"files"})"));
  ASSERT_TRUE(server.has_value()) << server.error().message;
  EXPECT_EQ(server->transport, "stdio");
  EXPECT_TRUE(server->command.empty());
  EXPECT_TRUE(server->args.empty());
  EXPECT_TRUE(server->url.empty());
  EXPECT_TRUE(server->env.empty());
  EXPECT_FALSE(server->enabled.has_value());
  EXPECT_EQ(mcp_server_to_json(*server).dump(),
            R"({"name":"files","transport":"stdio","command":"","args":[],"url":"","env":{},"enabled":null})");
}

// Objects and arrays that read, with what they read as, and those refused with the field named.
TEST(McpServerRecord, ReadingTable) {
  struct Row {
    const char* input;
    const char* written;  // nullptr: refused
    const char* error_part = "";
  };
  const Row rows[] = {
      {R"({"name":"a","enabled":null})",
       R"({"name":"a","transport":"stdio","command":"","args":[],"url":"","env":{},"enabled":null})"},
      {R"({"name":"a","enabled":false,"extra":[1,2]})",
       R"({"name":"a","transport":"stdio","command":"","args":[],"url":"","env":{},"enabled":false})"},
      // env keys come out in byte order whatever order they were given in.
      {R"({"name":"a","env":{"b":"2","B":"1","a":""},"args":["x","y"]})",
       R"({"name":"a","transport":"stdio","command":"","args":["x","y"],"url":"","env":{"B":"1","a":"","b":"2"},"enabled":null})"},
      {R"(["n","streamable-http","","[]"])", nullptr, "`args`"},
      {R"(["n","streamable-http"])",
       R"({"name":"n","transport":"streamable-http","command":"","args":[],"url":"","env":{},"enabled":null})"},
      {R"(["n","stdio","node",["s.js"],"",{"K":"v"},true])",
       R"({"name":"n","transport":"stdio","command":"node","args":["s.js"],"url":"","env":{"K":"v"},"enabled":true})"},
      {R"(["n","stdio","node",["s.js"],"",{"K":"v"},true,1])", nullptr, "seven"},
      {R"([])", nullptr, "`name`"},
      {R"({"transport":"stdio"})", nullptr, "`name`"},
      {R"({"name":null})", nullptr, "`name`"},
      {R"({"name":"a","command":null})", nullptr, "`command`"},
      {R"({"name":"a","env":{"K":1}})", nullptr, "`env.K`: invalid type: integer `1`, expected a string"},
      {R"({"name":"a","env":[]})", nullptr, "`env`"},
      {R"({"name":"a","args":["x",2]})", nullptr, "`args[1]`: invalid type: integer `2`, expected a string"},
      {R"({"name":"a","enabled":"yes"})", nullptr, "`enabled`"},
      {R"({"name":"a","enabled":0})", nullptr, "`enabled`"},
      {R"("a")", nullptr, "object or an array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    auto server = mcp_server_from_json(parse(row.input));
    if (row.written == nullptr) {
      EXPECT_THAT(server, FailsWith(HasSubstr(row.error_part)));
    } else {
      ASSERT_TRUE(server.has_value()) << server.error().message;
      EXPECT_EQ(mcp_server_to_json(*server).dump(), row.written);
    }
  }
}

// One bad entry refuses the whole list, naming its position; a list must be an array.
TEST(McpServerRecord, ListIsRefusedWholeForOneBadEntry) {
  EXPECT_THAT(mcp_servers_from_json(parse(R"([{"name":"a"},{"name":"b","env":{"X":1}}])")),
              FailsWith(HasSubstr("mcpServers[1]")));
  EXPECT_THAT(mcp_servers_from_json(parse(R"([{"name":"a"},{"command":"x"}])")),
              FailsWith(HasSubstr("`name`")));
  EXPECT_THAT(mcp_servers_from_json(parse(R"({"name":"a"})")), FailsWith(HasSubstr("array")));
  auto both = mcp_servers_from_json(parse(R"([{"name":"a"},["b","streamable-http","","[]"]])"));
  EXPECT_FALSE(both.has_value());
  auto good = mcp_servers_from_json(parse(R"([{"name":"a"},["b","streamable-http"]])"));
  ASSERT_TRUE(good.has_value()) << good.error().message;
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[1].transport, "streamable-http");
}

Settings sample_settings() {
  Settings s;
  s.use_china_mirror = true;
  s.workspace = "/home/u/Zelqa/accounts/locked/workspace";
  s.theme = "dark";
  s.language = "system";
  s.mode = "online";
  s.ragflow_url = "http://127.0.0.1:9380";
  s.ragflow_mode = "local";
  s.image_model = "模型-1";
  return s;
}

// The compact form has all nineteen keys in record order, an empty list as [], no white space.
TEST(SettingsRecord, CompactFormKeysInRecordOrder) {
  EXPECT_EQ(settings_to_text(sample_settings(), JsonLayout::Compact),
            R"({"useChinaMirror":true,"workspace":"/home/u/Zelqa/accounts/locked/workspace",)"
            R"("onboarded":false,"theme":"dark","language":"system","mode":"online",)"
            R"("offlineBaseUrl":"","offlineModel":"","offlineApiKey":"","remoteDshUrl":"",)"
            R"("platformUrl":"","currentProjectId":"","ragflowUrl":"http://127.0.0.1:9380",)"
            R"("ragflowMode":"local","imageBaseUrl":"","imageApiKey":"","imageModel":"模型-1",)"
            R"("mcpServers":[],"demosSeeded":false})");
}

// The list of keys that the file and the commands read by is the list the
// record writes, in its order: a key added to one and not the other fails here.
TEST(SettingsRecord, KeyListIsTheWrittenKeys) {
  const nlohmann::ordered_json record = settings_to_json(sample_settings());
  std::vector<std::string> written;
  for (const auto& [key, value] : record.items()) written.push_back(key);
  EXPECT_EQ(written, std::vector<std::string>(kSettingsKeys.begin(), kSettingsKeys.end()));
}

// The file layout: two spaces a level, ": " between key and value, [] and {} for empty, no final newline.
TEST(SettingsRecord, IndentedLayout) {
  Settings s = sample_settings();
  const std::string empty_list = settings_to_text(s, JsonLayout::Indented);
  EXPECT_THAT(empty_list, HasSubstr("\n  \"mcpServers\": [],\n"));
  EXPECT_TRUE(empty_list.starts_with("{\n  \"useChinaMirror\": true,\n  \"workspace\": "));
  EXPECT_TRUE(empty_list.ends_with("\n  \"demosSeeded\": false\n}"));

  McpServer server;
  server.name = "files";
  server.args = {"a"};
  s.mcp_servers.push_back(server);
  EXPECT_THAT(settings_to_text(s, JsonLayout::Indented),
              HasSubstr("  \"mcpServers\": [\n"
                        "    {\n"
                        "      \"name\": \"files\",\n"
                        "      \"transport\": \"stdio\",\n"
                        "      \"command\": \"\",\n"
                        "      \"args\": [\n"
                        "        \"a\"\n"
                        "      ],\n"
                        "      \"url\": \"\",\n"
                        "      \"env\": {},\n"
                        "      \"enabled\": null\n"
                        "    }\n"
                        "  ],\n"));
}

// The credential answer without a key is {"hasKey":false}; with one, hasKey comes first, then masked.
TEST(CredentialStateRecord, MaskedOnlyWithKey) {
  EXPECT_EQ(credential_state_to_json({}).dump(), R"({"hasKey":false})");
  EXPECT_EQ(credential_state_to_json({true, "sk-ab••••wxyz"}).dump(),
            R"({"hasKey":true,"masked":"sk-ab••••wxyz"})");
}

}  // namespace
}  // namespace zelqa::records
