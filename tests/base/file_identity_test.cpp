// The identity of a file that kept values are checked against, and when it
// vouches for the bytes read with it.
#include "base/file_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/read_file.h"
#include "testing/temp_dir.h"

namespace zelqa::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// An identity vouches only once its change time lies a settling time in the
// past: a change within the file system's clock step could leave it as it was.
TEST(FileIdentity, VouchesOnlyOnceItsChangeHasSettled) {
  const std::chrono::system_clock::time_point now{seconds(1'800'000'000)};
  const auto changed = [&](std::chrono::system_clock::duration ago) {
    FileIdentity identity;
    identity.changed_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((now - ago).time_since_epoch())
            .count();
    return identity;
  };
  struct Row {
    const char* name;
    std::chrono::system_clock::duration ago;
    bool settled;
  };
  const std::vector<Row> rows = {
      {"changed a minute ago", seconds(60), true},
      {"changed exactly the settling time ago", kFileIdentitySettles, true},
      {"changed just under the settling time ago", kFileIdentitySettles - milliseconds(1), false},
      {"changed now", seconds(0), false},
      {"changed after now (a clock set back)", -seconds(5), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_identity_settled(changed(row.ago), now), row.settled);
  }
}

// The identity read with the bytes is that of the file its path names, and
// a file put in its place by a rename has another; a missing file has none.
TEST(FileIdentity, IsThatOfTheFileTheBytesCameFrom) {
  testing::TempDir folder;
  const auto file = folder.path() / "f";
  std::ofstream(file, std::ios::trunc) << "aaaa";
  FileIdentity read_with;
  ASSERT_EQ(read_whole_file(file, read_with), "aaaa");
  const auto named = file_identity(file);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, read_with);
  std::ofstream(folder.path() / "g", std::ios::trunc) << "aaaa";
  std::filesystem::rename(folder.path() / "g", file);
  const auto replaced = file_identity(file);
  ASSERT_TRUE(replaced);
  EXPECT_NE(*replaced, read_with);
  EXPECT_FALSE(file_identity(folder.path() / "missing"));
}

}  // namespace
}  // namespace zelqa::base
