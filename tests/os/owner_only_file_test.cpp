// Turning a file owner-only: what it held stays, and nobody who opened it while
// others could keeps reading what is written to it afterwards.
#include "os/owner_only_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/atomic_file.h"
#include "os/unique_fd.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::os {
namespace {

using testing::FailsWith;
using ::testing::HasSubstr;
using testing::Succeeds;

struct FileFacts {
  ino_t inode = 0;
  mode_t mode = 0;
};

FileFacts facts_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_ino, static_cast<mode_t>(info.st_mode & 07777)};
}

std::string read_rest(int fd) {
  std::string text;
  std::array<char, 256> buffer;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
    text.append(buffer.data(), n);
  return text;
}

// A file that group or others could open becomes a new owner-only file with
// the same content; whoever opened the old one reads nothing written later.
// An owner-only file is the same file afterwards.
TEST(MakeOwnerOnly, ReplacesAWiderFileKeepingItsContent) {
  struct Row {
    const char* name;
    mode_t mode;
    bool replaced;
  };
  const std::vector<Row> rows = {
      {"readable by all", 0644, true},    {"readable by the group", 0640, true},
      {"writable by others", 0602, true}, {"owner-only", 0600, false},
      {"owner read-only", 0400, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir;
    const auto path = dir / "agent.log";
    testing::write_text(path, "first line\nsecond line\n");
    ASSERT_EQ(::chmod(path.c_str(), row.mode), 0);
    const FileFacts before = facts_of(path);
    UniqueFd earlier(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(earlier);

    ASSERT_THAT(make_owner_only(path), Succeeds());
    const FileFacts after = facts_of(path);
    EXPECT_EQ(after.inode != before.inode, row.replaced);
    EXPECT_EQ(after.mode, row.replaced ? mode_t{0600} : row.mode);
    EXPECT_EQ(testing::read_text(path), "first line\nsecond line\n");
    if (!row.replaced) continue;

    ASSERT_THAT(base::append_entry(path, "the secret\n"), Succeeds());
    EXPECT_EQ(testing::read_text(path), "first line\nsecond line\nthe secret\n");
    EXPECT_EQ(read_rest(earlier.get()), "first line\nsecond line\n");
    EXPECT_EQ(facts_of(path).mode, mode_t{0600});
  }
}

// A missing file stays missing; a link is not followed and its target is left
// as it was; a FIFO is refused without waiting for a writer.
TEST(MakeOwnerOnly, LeavesMissingFilesAndRefusesWhatIsNoRegularFile) {
  testing::TempDir dir;
  EXPECT_THAT(make_owner_only(dir / "missing.log"), Succeeds());
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.log"));

  const auto target = dir / "target.log";
  testing::write_text(target, "kept\n");
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  std::filesystem::create_symlink(target, dir / "link.log");
  EXPECT_THAT(make_owner_only(dir / "link.log"), FailsWith(HasSubstr("link.log")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.log"));
  EXPECT_EQ(facts_of(target).mode, mode_t{0644});

  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0644), 0);
  EXPECT_THAT(make_owner_only(dir / "fifo.log"), FailsWith(HasSubstr("not a regular file")));
}

}  // namespace
}  // namespace zelqa::os
