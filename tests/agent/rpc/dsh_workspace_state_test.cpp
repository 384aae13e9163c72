// Reading the agent's state file: the projects in their order, the defaults
// of missing members, and the files that count as unreadable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/rpc/dsh_workspace_state.h"
#include "base/atomic_file.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;

// The order of "/global/workspaceIds" when it is an array of texts (an id
// without a record skipped), else the order of the records; missing members
// take their defaults, and the archived ids an empty array. Each project is
// written with its members in their documented order.
TEST(DshWorkspaceStateTest, ProjectsInOrderWithDefaults) {
  const std::string records =
      R"("tables": {"workspaces": {"w-b": {"title": "B", "path": "/b", "sessionIds": ["s1"], "updatedAt": "t"},
                                   "w-a": {"path": "/a"}}})";
  struct Case {
    std::string name;
    std::string global;
    std::vector<std::string> order;
    json archived;
  };
  const std::vector<Case> cases{
      {"ordered", R"("global": {"workspaceIds": ["w-a", "w-x", "w-b"], "archivedSessionIds": ["s9"]})",
       {"w-a", "w-b"}, json({"s9"})},
      {"no global", R"("global": {})", {"w-b", "w-a"}, json::array()},
      {"ids not all texts", R"("global": {"workspaceIds": ["w-a", 1]})", {"w-b", "w-a"}, json::array()},
      {"ids not an array", R"("global": {"workspaceIds": "w-a"})", {"w-b", "w-a"}, json::array()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto state = parse_dsh_workspace_state("{" + records + ", " + test.global + "}");
    ASSERT_TRUE(state.has_value());
    std::vector<std::string> order;
    for (const auto& project : state->items) order.push_back(project["workspaceId"]);
    EXPECT_EQ(order, test.order);
    EXPECT_EQ(state->archivedSessionIds.dump(), test.archived.dump());
    for (const auto& project : state->items) {
      EXPECT_EQ(
          project.dump(),
          project["workspaceId"] == "w-a"
              ? R"({"workspaceId":"w-a","title":"","path":"/a","sessionIds":[],"updatedAt":""})"
              : R"({"workspaceId":"w-b","title":"B","path":"/b","sessionIds":["s1"],"updatedAt":"t"})");
    }
  }
}

// Text that is not JSON, or JSON without a projects object, reads as nothing.
TEST(DshWorkspaceStateTest, UnreadableStates) {
  for (const std::string& text : std::vector<std::string>{"", "{", "[]", R"({"tables": {}})", R"({"tables": {"workspaces": []}})",
                                 R"({"tables": {"workspaces": {}}, "tables": {"workspaces": {}}})",
                                 std::string(200, '[') + std::string(200, ']')}) {
    SCOPED_TRACE(text.substr(0, 60));
    EXPECT_FALSE(parse_dsh_workspace_state(text).has_value());
  }
  const auto empty = parse_dsh_workspace_state(R"({"tables": {"workspaces": {}}})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->items.dump(), "[]");
}

// The file lies beside the titles file; without one, or without the state
// file, there is nothing.
TEST(DshWorkspaceStateTest, ReadsTheFileBesideTheTitles) {
  zelqa::testing::TempDir temp;
  const rpc::ProjectTitlesFile titles(temp / "storages" / "kavrel-project-titles.json");
  EXPECT_FALSE(read_dsh_workspace_state(&titles).has_value());
  EXPECT_FALSE(read_dsh_workspace_state(nullptr).has_value());
  std::filesystem::create_directories(temp / "storages");
  ASSERT_THAT(base::write_file_atomically(temp / "storages" / "workspace.json",
                                          R"({"tables": {"workspaces": {"w": {"path": "/p"}}}})"),
              zelqa::testing::Succeeds());
  const auto state = read_dsh_workspace_state(&titles);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->items.dump(),
            R"([{"workspaceId":"w","title":"","path":"/p","sessionIds":[],"updatedAt":""}])");
}

}  // namespace
}  // namespace zelqa::agent::rpc
