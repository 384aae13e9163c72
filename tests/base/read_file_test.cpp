// Bounded reads of a file: the whole content up to the limit, and for
// anything else the step that stopped the read, without ever blocking on a
// FIFO or reading past one byte over the limit.
#include "base/read_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace zelqa::base {
namespace {

namespace fs = std::filesystem;
using Step = ReadFailure::Step;

TEST(ReadFileBounded, ReadsUpToTheLimitAndNamesTheStepOfEveryFailure) {
  testing::TempDir dir;
  std::ofstream(dir / "ten", std::ios::binary) << "0123456789";
  std::ofstream(dir / "empty", std::ios::binary);
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "ten", dir / "link");

  struct Row {
    fs::path path;
    std::size_t limit;
    std::optional<std::string> bytes;
    Step step = Step::open;
    int error = 0;
  };
  const std::vector<Row> rows = {
      {dir / "ten", 10, "0123456789"},
      {dir / "ten", 100, "0123456789"},
      {dir / "link", 10, "0123456789"},
      {dir / "empty", 0, ""},
      {dir / "ten", 9, std::nullopt, Step::too_large, EFBIG},
      {dir / "missing", 10, std::nullopt, Step::open, ENOENT},
      {dir / "ten" / "below", 10, std::nullopt, Step::open, ENOTDIR},
      {dir / "folder", 10, std::nullopt, Step::kind, EISDIR},
      // Neither may block: a FIFO without a writer, a device without an end.
      {dir / "fifo", 10, std::nullopt, Step::kind, EINVAL},
      {"/dev/zero", 10, std::nullopt, Step::kind, EINVAL},
      // A file of /proc announces no size: the limit is met while reading.
      {"/proc/self/status", 8, std::nullopt, Step::grew, EFBIG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path.string() + " limit " + std::to_string(row.limit));
    const auto read = read_file_bounded(row.path, row.limit);
    if (row.bytes) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, *row.bytes);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().step, row.step);
      EXPECT_EQ(read.error().error, row.error);
    }
  }
}

// The unbounded read keeps its errno answers and reads files longer than its
// first guess of their size (those of /proc) whole.
TEST(ReadWholeFile, AnswersTheErrnoAndReadsFilesOfUnknownSizeWhole) {
  testing::TempDir dir;
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_whole_file(dir / "missing").error(), ENOENT);
  EXPECT_EQ(read_whole_file(dir / "folder").error(), EISDIR);
  const auto status = read_whole_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(status->find("\nPid:"), std::string::npos);
  EXPECT_EQ(status->back(), '\n');
}

}  // namespace
}  // namespace zelqa::base
