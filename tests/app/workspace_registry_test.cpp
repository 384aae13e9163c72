#include "app/workspace_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "base/json_strict.h"
#include "testing/matchers.h"
#include "testing/run_process.h"

namespace zelqa::app {
namespace {

using Json = nlohmann::json;
using ::testing::Eq;
using testing::FailsWith;

// The agent's state file as the agent writes it, read as the desktop reads it.
Json load_registry() {
  const std::filesystem::path fixture = ::zelqa::testing::source_path("tests/app/fixtures/dsh-workspace.json");
  std::ifstream in(fixture, std::ios::binary);
  EXPECT_TRUE(in.is_open()) << fixture;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return must(base::parse_json_strict(text), "the fixture is valid JSON");
}

// Each registry entry becomes the front end's record with the agent's values
// passed on unchanged and "" or [] where the entry has nothing.
TEST(WorkspaceRegistry, RecordsFromTheAgentStateFile) {
  const Json registry = load_registry();
  const Json& workspaces = registry["tables"]["workspaces"];
  struct Case {
    const char* id;
    const char* record;
  };
  const std::vector<Case> cases = {
      {"ws-7f3a9c",
       R"({"path":"/home/ana/projects/scrna","sessionIds":["session-01hz8k2q","session-01hz9m4t"],)"
       R"("title":"单细胞 RNA-seq","updatedAt":"2025-03-09T16:40:02.731Z","workspaceId":"ws-7f3a9c"})"},
      {"ws-2b81d0",
       R"({"path":"/home/ana/projects/chip","sessionIds":["session-01hza1bc"],"title":"","updatedAt":"",)"
       R"("workspaceId":"ws-2b81d0"})"},
      {"ws-archived",
       R"({"path":"/home/ana/old","sessionIds":["session-01hz9m4t"],"title":"old","updatedAt":1709990400,)"
       R"("workspaceId":"ws-archived"})"},
      {"ws-bare", R"({"path":"","sessionIds":[],"title":"","updatedAt":"","workspaceId":"ws-bare"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto record = workspace_record(workspaces, c.id);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->dump(), c.record);
  }
  EXPECT_EQ(workspace_record(workspaces, "ws-missing"), std::nullopt);
  EXPECT_EQ(workspace_record(Json::array(), "ws-7f3a9c"), std::nullopt);
}

// A workspace holds a conversation when it is listed in "/global/workspaceIds"
// (if that list exists) and its "sessionIds" names the conversation; exactly
// one project of the fixture holds each live conversation.
TEST(WorkspaceRegistry, HoldsSessionFollowsTheListedWorkspaces) {
  const Json registry = load_registry();
  const Json& workspaces = registry["tables"]["workspaces"];
  const auto holders = [&](const Json& document, const std::string& session) {
    std::vector<std::string> found;
    for (const auto& [id, entry] : workspaces.items()) {
      if (workspace_holds_session(document, session, id, entry)) found.push_back(id);
    }
    return found;
  };
  // "ws-archived" also names session-01hz9m4t but is not listed.
  EXPECT_EQ(holders(registry, "session-01hz9m4t"), std::vector<std::string>{"ws-7f3a9c"});
  EXPECT_EQ(holders(registry, "session-01hza1bc"), std::vector<std::string>{"ws-2b81d0"});
  EXPECT_TRUE(holders(registry, "session-unknown").empty());

  Json unlisted = registry;
  unlisted["global"].erase("workspaceIds");
  EXPECT_EQ(holders(unlisted, "session-01hz9m4t"), (std::vector<std::string>{"ws-7f3a9c", "ws-archived"}));

  Json none_listed = registry;
  none_listed["global"]["workspaceIds"] = Json::array();
  EXPECT_TRUE(holders(none_listed, "session-01hz8k2q").empty());

  Json not_an_array = registry;
  not_an_array["global"]["workspaceIds"] = "ws-2b81d0";
  EXPECT_EQ(holders(not_an_array, "session-01hza1bc"), std::vector<std::string>{"ws-2b81d0"});

  // Members of the lists that are not texts never match.
  const Json odd = Json::parse(R"({"global":{"workspaceIds":[1]}})");
  EXPECT_FALSE(workspace_holds_session(odd, "s", "1", Json::parse(R"({"sessionIds":["s"]})")));
  EXPECT_FALSE(workspace_holds_session(Json::object(), "1", "w", Json::parse(R"({"sessionIds":[1]})")));
  EXPECT_FALSE(workspace_holds_session(Json::object(), "s", "w", Json::parse(R"(["s"])")));
}


}  // namespace
}  // namespace zelqa::app
