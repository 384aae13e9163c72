// The real executable's desktop start where no window is needed: a busy data
// home and the start-up failures.
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/activation_watcher.h"
#include "base/uuid.h"
#include "os/lock_file.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/zelqa_exe.h"

namespace zelqa::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

// No display: a start that got as far as the window would fail, so a quiet 0
// proves that none was attempted.
Env base_env(const testing::TempDir& dir) {
  return {{"ZELQA_HOME", (dir / "home").string()},
          {"KAVREL_HOME", std::nullopt},
          {"XDG_DATA_HOME", (dir / "data").string()},
          {"XDG_CACHE_HOME", (dir / "cache").string()},
          {"DISPLAY", std::nullopt},
          {"WAYLAND_DISPLAY", std::nullopt}};
}

// A start on a data home that another process owns writes a fresh token into
// ".desktop-activate" and ends with 0 before any window or account folder
// exists.
TEST(DesktopStartup, BusyDataHomeActivatesTheOwnerAndEndsWithZero) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "home");
  auto owner = os::LockFile::open(dir / "home" / ".desktop-owner");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->try_lock().has_value());
  std::string previous;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto run = testing::run_process({testing::zelqa_exe()}, {.env = base_env(dir)});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
    const auto token = app::read_activation_text(dir / "home" / ".desktop-activate");
    ASSERT_TRUE(base::Uuid::parse(token)) << token;
    EXPECT_EQ(token.size(), 36u);
    EXPECT_NE(token, previous);
    previous = token;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "home" / "accounts"));
}

// Each start-up failure ends with 101 and its message on standard error.
TEST(DesktopStartup, FailuresEndWith101AndTheMessage) {
  testing::TempDir dir;
  std::ofstream(dir / "plain-file") << "x";
  struct Case {
    const char* name;
    Env env;
    std::string message;
  };
  Env under_a_file = base_env(dir);
  under_a_file["ZELQA_HOME"] = (dir / "plain-file" / "home").string();
  Env no_home = base_env(dir);
  for (const char* name : {"ZELQA_HOME", "KAVREL_HOME", "USERPROFILE", "HOME"}) no_home[name] = std::nullopt;
  const Case cases[] = {
      {"data home below a file", under_a_file, "无法保护对话数据目录："},
      {"no home at all", no_home, "home directory"},
      {"no display", base_env(dir), "error while building Zelqa: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = testing::run_process({testing::zelqa_exe()}, {.env = c.env});
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_THAT(run.stderr_text, StartsWith(c.message));
  }
}

// A failed start leaves the data home free for the next one: no stale lock.
TEST(DesktopStartup, FailedStartLeavesTheDataHomeFree) {
  testing::TempDir dir;
  const auto run = testing::run_process({testing::zelqa_exe()}, {.env = base_env(dir)});
  ASSERT_EQ(run.exit_code, 101);
  auto next = os::LockFile::open(dir / "home" / ".desktop-owner");
  ASSERT_TRUE(next);
  EXPECT_THAT(next->try_lock(), testing::HoldsValue(::testing::Eq(os::LockFile::Attempt::taken)));
}

}  // namespace
}  // namespace zelqa::desktop
