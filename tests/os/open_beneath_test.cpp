#include "os/open_beneath.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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

// The kernel's name for a file is the one the walk through every link gives:
// links to folders and to files, chains of them, "." and "..", relative
// paths; a missing file, a dangling link and an empty path have none.
TEST(CanonicalPath, AgreesWithTheWalkThroughEveryLink) {
  zelqa::testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  zelqa::testing::write_text(root / "data" / "deep" / "plot.png", "x");
  fs::create_directory_symlink(root / "data", root / "linked");
  fs::create_directory_symlink("linked/deep", root / "chain");
  fs::create_symlink(root / "chain" / "plot.png", root / "plot-link.png");
  fs::create_symlink(root / "nowhere", root / "dangling");
  const fs::path expected_file = root / "data" / "deep" / "plot.png";

  struct Case {
    fs::path path;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {root / "data" / "deep" / "plot.png", expected_file},
      {root / "linked" / "deep" / "plot.png", expected_file},
      {root / "chain" / "plot.png", expected_file},
      {root / "plot-link.png", expected_file},
      {root / "data" / "." / "deep" / ".." / "deep" / "plot.png", expected_file},
      {root / "chain" / "..", root / "data"},
      {root / "linked", root / "data"},
      {root / "data" / "missing.png", std::nullopt},
      {root / "dangling", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto found = canonical_path(c.path);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << (found ? found->string() : found.error().message);
    if (found) {
      EXPECT_EQ(*found, *c.expected);
    }
  }

  // Relative to the working folder, as the walk resolves it.
  const fs::path before = fs::current_path();
  fs::current_path(root / "linked");
  auto relative = canonical_path("deep/plot.png");
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(*relative, expected_file);
}

}  // namespace
}  // namespace zelqa::os
