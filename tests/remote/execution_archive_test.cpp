// The archive program ships byte for byte as it is kept in the source tree
// (its behaviour is tested by tests/remote/archive, which runs that file).
#include "remote/execution/execution_archive.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/run_process.h"

namespace zelqa::remote::execution {
namespace {

TEST(ExecutionArchive, ShipsTheSourceTextWhole) {
  const std::string source =
      testing::read_text(testing::source_path("src/remote/server/scripts/execution_archive.py"));
  ASSERT_FALSE(source.empty());
  // Compared whole, reported briefly: the text is long.
  const std::string_view shipped = execution_archive_program();
  EXPECT_EQ(shipped.size(), source.size());
  EXPECT_TRUE(shipped == source) << "the shipped text differs from the source file";
}

}  // namespace
}  // namespace zelqa::remote::execution
