// The program's table of the personal-compute actions, packed while
// compiling, gives back every declared row as declared and finds each row by
// its name and by its tool.
#include <gtest/gtest.h>

#include <optional>

#include "remote/actions/compute_actions.h"

namespace zelqa::remote::actions {
namespace {

TEST(ComputeActionTable, GivesBackTheDeclaredRows) {
  constexpr auto declared = declared_compute_actions();
  ASSERT_EQ(kComputeActions.size(), declared.size());
  for (std::size_t i = 0; i < declared.size(); ++i) {
    const ComputeAction& row = declared[i];
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(kComputeActions[i] == row);
    EXPECT_TRUE(find_compute_action(row.name) == row);
    if (row.tool.empty()) continue;
    // A tool reaches the first action declared with it.
    std::optional<ComputeAction> first;
    for (const ComputeAction& other : declared)
      if (other.tool == row.tool) {
        first = other;
        break;
      }
    EXPECT_TRUE(kComputeActions.find_tool(row.tool) == first);
  }
  struct Miss {
    const char* name;
    std::string_view text;
  };
  for (const Miss& miss : {Miss{"empty", ""}, Miss{"unknown", "no_such_action"}, Miss{"a prefix", "statu"}}) {
    SCOPED_TRACE(miss.name);
    EXPECT_FALSE(find_compute_action(miss.text));
    EXPECT_FALSE(kComputeActions.find_tool(miss.text));
  }
}

}  // namespace
}  // namespace zelqa::remote::actions
