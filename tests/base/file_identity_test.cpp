// The identity of a file that kept values are checked against, and when it
// vouches for the bytes read with it.
#include "base/file_identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// A kept value comes back by identity only once the identity it was read
// with has settled; a file read again gives it back when the bytes are the
// ones it was made from, and never for other bytes, another file or nothing
// kept; the identity it was read again with is the one it is kept with.
TEST(KeptFileValue, GivesTheValueForASettledIdentityOrTheSameBytes) {
  const auto changed_ago = [](ino_t inode, std::chrono::system_clock::duration ago) {
    FileIdentity identity;
    identity.inode = inode;
    identity.changed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              (std::chrono::system_clock::now() - ago).time_since_epoch())
                              .count();
    return identity;
  };
  const FileIdentity settled = changed_ago(7, std::chrono::minutes(1));
  // Changed a moment ago: it stays unsettled for the whole test.
  const FileIdentity fresh = changed_ago(8, std::chrono::seconds(0));
  const std::filesystem::path file = "/kept/f";
  struct Row {
    const char* name;
    std::function<void(KeptFileValue<int>&)> before;
    std::function<std::optional<int>(KeptFileValue<int>&)> ask;
    std::optional<int> expected;
  };
  const std::vector<Row> rows = {
      {"settled identity", [&](auto& kept) { kept.keep(file, settled, "a", 1); },
       [&](auto& kept) { return kept.find(file, settled); }, 1},
      {"identity not yet settled", [&](auto& kept) { kept.keep(file, fresh, "a", 1); },
       [&](auto& kept) { return kept.find(file, fresh); }, std::nullopt},
      {"another identity", [&](auto& kept) { kept.keep(file, settled, "a", 1); },
       [&](auto& kept) { return kept.find(file, fresh); }, std::nullopt},
      {"another file", [&](auto& kept) { kept.keep(file, settled, "a", 1); },
       [&](auto& kept) { return kept.find("/kept/g", settled); }, std::nullopt},
      {"nothing kept", [](auto&) {}, [&](auto& kept) { return kept.find(file, settled); },
       std::nullopt},
      {"same bytes read again", [&](auto& kept) { kept.keep(file, fresh, "a", 1); },
       [&](auto& kept) { return kept.find_same_text(file, "a", fresh); }, 1},
      {"other bytes read again", [&](auto& kept) { kept.keep(file, settled, "a", 1); },
       [&](auto& kept) { return kept.find_same_text(file, "b", settled); }, std::nullopt},
      {"same bytes of another file", [&](auto& kept) { kept.keep(file, settled, "a", 1); },
       [&](auto& kept) { return kept.find_same_text("/kept/g", "a", settled); }, std::nullopt},
      {"same bytes, nothing kept", [](auto&) {},
       [&](auto& kept) { return kept.find_same_text(file, "", settled); }, std::nullopt},
      {"read again with a settled identity, then found by it",
       [&](auto& kept) {
         kept.keep(file, fresh, "a", 1);
         ASSERT_EQ(kept.find_same_text(file, "a", settled), 1);
       },
       [&](auto& kept) { return kept.find(file, settled); }, 1},
      {"read again with an unsettled identity, then not found by the old settled one",
       [&](auto& kept) {
         kept.keep(file, settled, "a", 1);
         ASSERT_EQ(kept.find_same_text(file, "a", fresh), 1);
       },
       [&](auto& kept) { return kept.find(file, settled); }, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KeptFileValue<int> kept;
    row.before(kept);
    EXPECT_EQ(row.ask(kept), row.expected);
  }
}

}  // namespace
}  // namespace zelqa::base
