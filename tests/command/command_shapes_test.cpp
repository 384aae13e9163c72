#include "command/command_shapes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "command/command_catalog.h"
#include "testing/page_type_match.h"

namespace zelqa::command {
namespace {

// Each shape belongs to a command of the catalogue, once, and gives one type
// per key of the command's row: a shape for a renamed command or a changed
// key list would otherwise describe a call that does not exist.
TEST(CommandShapes, EachShapeFitsItsCatalogueRow) {
  std::set<std::string_view> seen;
  for (const CommandShape& shape : command_shapes()) {
    SCOPED_TRACE(std::string(shape.name));
    EXPECT_TRUE(seen.insert(shape.name).second) << "declared twice";
    const CommandSpec* spec = find_command_spec(shape.name);
    ASSERT_NE(spec, nullptr) << "no command of the catalogue";
    EXPECT_EQ(shape.args().size(), spec->keys().size());
    EXPECT_EQ(find_command_shape(shape.name), &shape);
  }
}

// Every type that an argument, an answer or a member names is declared once,
// among the records' page types or the commands' own.
TEST(CommandShapes, EveryNamedTypeIsDeclaredOnce) {
  const auto types = all_page_types();
  std::set<std::string_view> names;
  for (const auto& type : types)
    EXPECT_TRUE(names.insert(type.name).second) << type.name << " declared twice";
  const auto check = [&](std::string_view where, std::string_view type) {
    for (std::string_view name : testing::referenced_type_names(type)) {
      EXPECT_TRUE(names.contains(name)) << where << " names " << name << ", which is not declared";
    }
  };
  for (const CommandShape& shape : command_shapes()) {
    for (const ArgShape& arg : shape.args()) check(shape.name, arg.type);
    check(shape.name, shape.answer);
  }
  for (const auto& type : types) {
    if (type.members.empty()) check(type.name, type.alias);
    for (const auto& member : type.members) check(type.name, member.type);
  }
}

}  // namespace
}  // namespace zelqa::command
