#include "os/open_beneath.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::os {
namespace {

namespace fs = std::filesystem;

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// A path of plain names below the folder opens; a link at any component, a
// climb with "..", an absolute path, or a missing file fails, and nothing
// outside the folder is ever opened.
TEST(OpenBeneath, OpensPlainPathsAndRefusesEveryLink) {
  zelqa::testing::TempDir dir;
  const fs::path root = dir / "root";
  zelqa::testing::write_text(root / "a" / "b" / "file.txt", "inside");
  zelqa::testing::write_text(dir / "outside" / "file.txt", "outside");
  fs::create_directory_symlink(dir / "outside", root / "a" / "out");
  fs::create_directory_symlink(root / "a" / "b", root / "a" / "inner");
  fs::create_symlink(root / "a" / "b" / "file.txt", root / "a" / "file-link.txt");
  auto folder = open_folder(root);
  ASSERT_TRUE(folder) << folder.error().message;

  struct Case {
    const char* relative;
    bool opens;
  };
  const Case cases[] = {
      {"a/b/file.txt", true},        {"./a/b/file.txt", true},     {"a/out/file.txt", false},
      {"a/inner/file.txt", false},   {"a/file-link.txt", false},  {"../outside/file.txt", false},
      {"a/../../outside/file.txt", false}, {"/etc/hostname", false}, {"a/b/missing.txt", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto fd = open_beneath(folder->get(), c.relative, O_RDONLY);
    ASSERT_EQ(fd.has_value(), c.opens) << (fd ? "" : fd.error().message);
    if (fd) {
      EXPECT_EQ(read_all(fd->get()), "inside");
    }
  }
}

}  // namespace
}  // namespace zelqa::os
