#include "app/local_path.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using zelqa::testing::FailsWith;

// Paths that are not absolute here, paths that name nothing reachable, and paths that pass, files and folders
// alike; the text is used as given (no trimming), and a NUL cannot cut the path short.
TEST(ValidateLocalPath, Table) {
  testing::TempDir dir;
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "file.txt") << "x";
  fs::create_symlink(dir / "folder", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  const std::string base = dir.path().string();

  struct Row {
    std::string text;
    const char* error;  // nullptr: passes
  };
  const std::string nul_path = base + std::string("\0/nothing-here", 14);
  const Row rows[] = {
      {"", "请选择完整的本机文件或文件夹路径"},
      {"relative/folder", "请选择完整的本机文件或文件夹路径"},
      {"C:data", "请选择完整的本机文件或文件夹路径"},
      {"C:\\Users\\data", "请选择完整的本机文件或文件夹路径"},
      {"\\\\server\\share", "请选择完整的本机文件或文件夹路径"},
      {" " + base, "请选择完整的本机文件或文件夹路径"},
      {base + "/missing", "所选路径不存在或无法访问"},
      {base + "/dangling", "所选路径不存在或无法访问"},
      {base + "/file.txt/below", "所选路径不存在或无法访问"},
      {base + "/folder ", "所选路径不存在或无法访问"},
      {base + "/nothing-here" + std::string(1, '\0'), "所选路径不存在或无法访问"},
      {base + "/folder", nullptr},
      {base + "/folder/", nullptr},
      {base + "/file.txt", nullptr},
      {base + "/link", nullptr},
      {base + "/folder/../file.txt", nullptr},
      {"/", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    if (row.error == nullptr) {
      EXPECT_TRUE(validate_local_path(row.text).has_value());
    } else {
      EXPECT_THAT(validate_local_path(row.text), FailsWith(Eq(row.error)));
    }
  }
  // The NUL in the middle would otherwise leave the existing folder `base`.
  EXPECT_THAT(validate_local_path(nul_path), FailsWith(Eq("所选路径不存在或无法访问")));
}

// Component-wise containment: a sibling that shares a prefix of letters is outside.
TEST(PathIsWithin, Table) {
  struct Row {
    const char* inner;
    const char* outer;
    bool within;
  };
  const Row rows[] = {
      {"/data/p", "/data/p", true},     {"/data/p/a/b", "/data/p", true}, {"/data/p/a", "/data/p/", true},
      {"/data/p2", "/data/p", false},   {"/data", "/data/p", false},      {"/other/p", "/data/p", false},
      {"/anything", "/", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.inner) + " in " + row.outer);
    EXPECT_EQ(path_is_within(row.inner, row.outer), row.within);
  }
}

// Names that are not UTF-8 become text with U+FFFD in place of each bad byte; good text is unchanged.
TEST(LossyUtf8, ReplacesOnlyBadBytes) {
  EXPECT_EQ(lossy_utf8("plain/数据.csv"), "plain/数据.csv");
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(lossy_utf8("\xe6\x95"), "\uFFFD\uFFFD");  // a cut sequence
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate
}

// The workspace setting wins when not empty, exactly as stored; else the account's folder.
TEST(CurrentWorkspaceDir, SettingOrAccountFolder) {
  EXPECT_EQ(current_workspace_dir("/data/project", "/home/u/Zelqa/accounts/locked/workspace"), "/data/project");
  EXPECT_EQ(current_workspace_dir("  ", "/w"), "  ");
  EXPECT_EQ(current_workspace_dir("", "/home/u/Zelqa/accounts/locked/workspace"),
            "/home/u/Zelqa/accounts/locked/workspace");
}

}  // namespace
}  // namespace zelqa::app
