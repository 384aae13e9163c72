// The profile folder: from the password database, and as the environment names it.
#include "os/profile_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "os/environment.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/scoped_env.h"

namespace zelqa::os {
namespace {

using testing::HoldsValue;

using ::zelqa::testing::ScopedEnv;

// The folder is the one the system's user database gives for this user,
// whatever HOME says.
TEST(ProfileDir, ComesFromThePasswordDatabase) {
  const auto entry = testing::run_process({"getent", "passwd", std::to_string(getuid())});
  ASSERT_EQ(entry.exit_code, 0);
  // name:password:uid:gid:gecos:home:shell
  std::string line = entry.stdout_text.substr(0, entry.stdout_text.find('\n'));
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const auto colon = line.find(':', start);
    fields.push_back(line.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ASSERT_EQ(fields.size(), 7u) << line;
  ScopedEnv env({{"HOME", "/somewhere/else"}, {"USERPROFILE", "/elsewhere"}});
  EXPECT_THAT(profile_dir(), HoldsValue(std::filesystem::path(fields[5])));
}

// USERPROFILE wins over HOME; a variable set to nothing counts as unset.
TEST(ProfileDir, EnvironmentFormPrefersUserProfile) {
  struct Case {
    std::optional<std::string> userprofile, home;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {"/p/user", "/h/user", "/p/user"},
      {std::nullopt, "/h/user", "/h/user"},
      {"", "/h/user", "/h/user"},
      {"/p/user", std::nullopt, "/p/user"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.userprofile) + " " + ::testing::PrintToString(c.home));
    ScopedEnv env({{"USERPROFILE", c.userprofile}, {"HOME", c.home}});
    EXPECT_EQ(profile_dir_from_env(), c.expected);
  }
}

}  // namespace
}  // namespace zelqa::os
