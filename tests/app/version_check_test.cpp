#include "app/version_check.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;

// An account with web-view caches and the agent's session project cache in place.
class VersionCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = derive_app_paths(dir_ / "accounts" / "locked");
    create_app_folders(paths_);
    caches_ = webview_cache_folders(dir_ / "local-data");
    caches_.push_back(dir_ / "webkit-cache");
    for (const auto& folder : caches_) {
      std::filesystem::create_directories(folder / "inner");
      std::ofstream(folder / "inner" / "entry") << "cached";
    }
    std::filesystem::create_directories(paths_.dsh_home / "storages");
    std::ofstream(project_cache()) << "{}";
  }

  std::filesystem::path version_file() const { return paths_.root / kAppVersionFileName; }
  std::filesystem::path project_cache() const { return paths_.dsh_home / "storages" / kSessionProjectCacheFileName; }
  bool all_caches_present() const {
    for (const auto& folder : caches_) {
      if (!std::filesystem::exists(folder / "inner" / "entry")) return false;
    }
    return std::filesystem::exists(project_cache());
  }
  bool no_cache_left() const {
    for (const auto& folder : caches_) {
      if (std::filesystem::exists(folder)) return false;
    }
    return !std::filesystem::exists(project_cache());
  }

  testing::TempDir dir_;
  AppPaths paths_;
  std::vector<std::filesystem::path> caches_;
};

// The three cache folders lie under "EBWebView/Default" of the data folder.
TEST(WebviewCacheFolders, AreTheThreeNamedFolders) {
  const auto folders = webview_cache_folders("/data/org.zelqa.desktop");
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[0], "/data/org.zelqa.desktop/EBWebView/Default/Cache");
  EXPECT_EQ(folders[1], "/data/org.zelqa.desktop/EBWebView/Default/Code Cache");
  EXPECT_EQ(folders[2], "/data/org.zelqa.desktop/EBWebView/Default/GPUCache");
}

// The recorded version, with white space around it, leaves everything as it is.
TEST_F(VersionCheckTest, SameVersionLeavesCachesAndFileAlone) {
  for (const std::string stored : {"1.2.3", "1.2.3\n", "  1.2.3\r\n\t"}) {
    SCOPED_TRACE(stored);
    std::ofstream(version_file(), std::ios::binary | std::ios::trunc) << stored;
    EXPECT_FALSE(version_check(paths_, "1.2.3", caches_));
    EXPECT_TRUE(all_caches_present());
    EXPECT_EQ(read_text(version_file()), stored);
  }
}

// A missing, older, empty or corrupt record clears every cache and records
// the version without a line end.
TEST_F(VersionCheckTest, ChangedVersionClearsCachesAndRecordsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"older", "1.2.2"},
      {"empty", ""},
      {"corrupt bytes", std::string("\xff\xfe\0\x01 1.2.3", 10)},
      {"version inside other text", "v1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::filesystem::remove(version_file());
    if (c.stored) std::ofstream(version_file(), std::ios::binary) << *c.stored;
    EXPECT_TRUE(version_check(paths_, "1.2.3", caches_));
    EXPECT_TRUE(no_cache_left());
    EXPECT_EQ(read_text(version_file()), "1.2.3");
    EXPECT_TRUE(std::filesystem::exists(paths_.dsh_home / "storages")) << "only the cache file goes";
  }
}

// Caches that are not there are no obstacle to recording the new version.
TEST_F(VersionCheckTest, MissingCachesStillRecordTheVersion) {
  for (const auto& folder : caches_) std::filesystem::remove_all(folder);
  std::filesystem::remove(project_cache());
  EXPECT_TRUE(version_check(paths_, "2.0.0", caches_));
  EXPECT_EQ(read_text(version_file()), "2.0.0");
}

// The new version replaces the record whole instead of rewriting it in
// place: a second name of the old file (a reader that opened it) keeps the
// old text untouched, and no temporary file is left beside the record.
TEST_F(VersionCheckTest, NewVersionReplacesTheRecordWhole) {
  std::ofstream(version_file(), std::ios::binary) << "1.2.2";
  const auto old_name = paths_.root / "old-version-link";
  std::filesystem::create_hard_link(version_file(), old_name);
  EXPECT_TRUE(version_check(paths_, "1.2.3", caches_));
  EXPECT_EQ(read_text(version_file()), "1.2.3");
  EXPECT_EQ(read_text(old_name), "1.2.2");
  for (const auto& entry : std::filesystem::directory_iterator(paths_.root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".app-version.")) << entry.path();
  }
}

}  // namespace
}  // namespace zelqa::app
