// The paths set-up of the desktop start, each case in a child process because
// it fixes the account home once per process.
#include "desktop/app_paths_setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "account/account_home.h"
#include "os/environment.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::desktop {
namespace {

using zelqa::testing::read_text;

// Runs `body` in a forked child; it returns its problems as text, empty for none.
void expect_in_child(const std::function<std::string()>& body) {
  EXPECT_EXIT(
      {
        const std::string problem = body();
        std::fputs(problem.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Signed out, the account root is "accounts/locked" of the data home (its
// "\\?\" prefix removed), which also becomes the account home; the six folders
// exist, the marker is written and the restart nonce is gone.
TEST(ResolveAppPaths, SignedOutRootUnderTheDataHome) {
  testing::TempDir dir;
  for (const std::string prefix : {"", R"(\\?\)"}) {
    SCOPED_TRACE(prefix);
    const auto home = dir / ("home" + std::to_string(prefix.size()));
    expect_in_child([&]() -> std::string {
      os::set_env("ZELQA_HOME", prefix + home.string());
      os::set_env("KAVREL_HOME", (dir / "not-this").string());
      os::set_env("ZELQA_LOGIN_RESTART", "4a0c3f5e-2d7b-4c1e-9a8f-0b6d5e4c3a21");
      account::AccountContext context;
      const auto paths = resolve_app_paths(context);
      if (!paths) return "failed: " + paths.error().message;
      std::string problems;
      if (paths->root != home / "accounts/locked") problems += "root " + paths->root.string() + "\n";
      for (const auto& folder : {paths->root, paths->dsh_home, paths->bioenv, paths->workspace,
                                 paths->skills, paths->logs}) {
        if (!std::filesystem::is_directory(folder)) problems += "missing " + folder.string() + "\n";
      }
      if (account::account_home_dir() != home) problems += "account home differs\n";
      if (read_text(home / "accounts/logged-out") != "password required on startup") {
        problems += "marker not written\n";
      }
      if (os::get_env("ZELQA_LOGIN_RESTART")) problems += "restart nonce left in the environment\n";
      return problems;
    });
  }
}

// A login state that cannot be set up stops the start with the text for the
// user followed by the cause.
TEST(ResolveAppPaths, ReportsALoginStateThatCannotBeSetUp) {
  testing::TempDir dir;
  std::ofstream(dir / "file-home") << "a file where the data home belongs";
  expect_in_child([&]() -> std::string {
    os::set_env("ZELQA_HOME", (dir / "file-home").string());
    account::AccountContext context;
    const auto paths = resolve_app_paths(context);
    const std::string expected = "无法初始化安全登录，请检查用户目录权限: AUTH_LOCAL_ERROR: 无法打开登录锁";
    if (paths) return "succeeded with root " + paths->root.string();
    return paths.error().message == expected ? std::string() : "failed with " + paths.error().message;
  });
}

}  // namespace
}  // namespace zelqa::desktop
