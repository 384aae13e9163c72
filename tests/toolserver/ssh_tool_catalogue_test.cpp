// The tool catalogue against a copy written by hand from the design's tables.
#include "toolserver/ssh_tool_catalogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "testing/files.h"
#include "testing/run_process.h"
#include "toolserver/personal_compute_routes.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

json golden_catalogue() {
  return json::parse(
      testing::read_text(testing::source_path("tests/toolserver/data/ssh_tool_catalogue.json")));
}

// Every tool, in order, with its description word for word and its exact
// schema (enums, patterns, bounds, closed and open objects, nested schemas).
TEST(SshToolCatalogue, EqualsTheHandWrittenCatalogue) {
  const json catalogue = ssh_tool_catalogue();
  const json golden = golden_catalogue();
  ASSERT_EQ(golden["tools"].size(), 35u);
  ASSERT_EQ(catalogue["tools"].size(), golden["tools"].size());
  // Tool by tool first, so a difference names its tool.
  for (std::size_t i = 0; i < golden["tools"].size(); ++i) {
    SCOPED_TRACE(golden["tools"][i]["name"].get<std::string>());
    EXPECT_EQ(catalogue["tools"][i], golden["tools"][i]);
  }
  EXPECT_EQ(catalogue.size(), 1u) << "only \"tools\"";
  EXPECT_EQ(ssh_tool_catalogue(), catalogue);

  std::set<std::string> names;
  for (const auto& tool : catalogue["tools"]) names.insert(tool["name"].get<std::string>());
  EXPECT_EQ(names.size(), 35u);
}

// Serialised, objects list their keys in ascending byte order while arrays
// keep theirs: a tool reads "description", "inputSchema", "name", and the
// arguments of `execute` come alphabetically with "required" unchanged.
TEST(SshToolCatalogue, SerialisesKeysInByteOrderAndArraysAsGiven) {
  const json catalogue = ssh_tool_catalogue();
  const std::string execute = catalogue["tools"][3].dump();
  EXPECT_THAT(execute, ::testing::StartsWith(R"({"description":"Run a command)"));
  EXPECT_THAT(
      execute,
      ::testing::HasSubstr(
          R"("inputSchema":{"additionalProperties":false,"properties":{"command":{"type":"string"},)"
          R"("description":{"description":"Short purpose, without credentials","type":"string"},)"
          R"("executionId":{"pattern":"^[A-Za-z0-9_-]{1,80}$","type":"string"},)"
          R"("serverId":{"type":"string"},"timeoutSeconds":{"minimum":0,"type":"integer"}},)"
          R"("required":["serverId","command"],"type":"object"},"name":"execute"})"));
}

// Every tool of the catalogue has its route: the six that the request
// handler carries itself, and the 29 that act through personal compute; no
// other name is taken for a personal-compute tool.
TEST(SshToolCatalogue, EveryToolHasItsRoute) {
  const std::set<std::string> own = {"execute",      "execute_status", "execute_cancel",
                                     "list_servers", "get_resources",  "server_environment"};
  const json golden = golden_catalogue();
  int personal = 0;
  for (const auto& tool : golden["tools"]) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    EXPECT_NE(own.contains(name), is_personal_compute_tool(name));
    personal += is_personal_compute_tool(name) ? 1 : 0;
  }
  EXPECT_EQ(personal, 29);
  for (const char* other : {"", "Task_list", "task_list ", "tool", "execute"})
    EXPECT_FALSE(is_personal_compute_tool(other)) << other;
}

}  // namespace
}  // namespace zelqa::toolserver
