// The account home: set once per process, else found in the environment;
// and the per-account folder under it.
#include "account/account_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "account/current_profile.h"
#include "account_test_support.h"
#include "testing/matchers.h"

namespace zelqa::account {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;
using test::ScopedEnv;

// Without a home fixed by this process: ZELQA_ACCOUNT_HOME whole, else
// "Kavrel" in the profile folder of USERPROFILE or HOME, else "Kavrel".
TEST(AccountHome, FoundInTheEnvironment) {
  struct Case {
    std::optional<std::string> account_home, userprofile, home;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/data/acct", "/p", "/h", "/data/acct"},
      {"relative/acct", std::nullopt, "/h", "relative/acct"},
      {std::nullopt, "/p", "/h", "/p/Kavrel"},
      {std::nullopt, std::nullopt, "/h", "/h/Kavrel"},
      {"", std::nullopt, "/h", "/h/Kavrel"},
      {std::nullopt, std::nullopt, std::nullopt, "Kavrel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    ScopedEnv env({{"ZELQA_ACCOUNT_HOME", c.account_home}, {"USERPROFILE", c.userprofile}, {"HOME", c.home}});
    EXPECT_EQ(account_home_dir(), c.expected);
  }
}

// The first init wins over later ones and over the environment, and threads
// racing to set it all see one and the same folder.
TEST(AccountHome, FirstInitWinsAcrossThreads) {
  test::expect_in_child([] {
    std::string problems;
    os::set_env("ZELQA_ACCOUNT_HOME", "/from/env");
    std::vector<std::thread> threads;
    std::vector<std::filesystem::path> seen(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([i, &seen] {
        init_account_home(std::filesystem::path("/home-" + std::to_string(i)));
        seen[i] = account_home_dir();
      });
    }
    for (auto& t : threads) t.join();
    const auto chosen = account_home_dir();
    if (chosen.string().rfind("/home-", 0) != 0) problems += "home is " + chosen.string() + "\n";
    for (const auto& s : seen) {
      if (s != chosen) problems += "a thread saw " + s.string() + "\n";
    }
    init_account_home(std::filesystem::path("/later"));
    if (account_home_dir() != chosen) problems += "a later init changed the home\n";
    if (current_profile_dir() != chosen / "accounts" / "locked") {
      problems += "signed-out root is " + current_profile_dir().string() + "\n";
    }
    return problems;
  });
}

// A first init with no folder also counts: the environment keeps deciding.
TEST(AccountHome, InitWithoutFolderKeepsTheEnvironment) {
  test::expect_in_child([] {
    os::set_env("ZELQA_ACCOUNT_HOME", "/from/env");
    init_account_home(std::nullopt);
    init_account_home(std::filesystem::path("/later"));
    const auto home = account_home_dir();
    return home == "/from/env" ? std::string() : "home is " + home.string();
  });
}

// The profile folder: the hash of the validated hub address and the user id
// in its lower-case hyphenated form, whichever UUID form it was given in.
TEST(AccountProfileDir, NamesTheFolderByHubHashAndUserId) {
  // sha256sum of "https://hub.zelqa.example"
  const std::filesystem::path expected =
      "/acct/accounts/profiles/870e2ce1a6808d87bf0781999e979dcd3f144a0c6ee2ed21068312c6c672afb3/"
      "3f2b8c1e-0000-4000-8000-00000000abcd";
  for (const char* id : {"3F2B8C1E00004000800000000000ABCD", "3f2b8c1e-0000-4000-8000-00000000abcd",
                         "{3F2B8C1E-0000-4000-8000-00000000ABCD}",
                         "urn:uuid:3f2b8c1e-0000-4000-8000-00000000abcd"}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(account_profile_dir("/acct", "https://HUB.zelqa.example:443/", id),
                HoldsValue(Eq(expected)));
  }
  EXPECT_THAT(account_profile_dir("/acct", "https://hub.zelqa.example", "3f2b8c1e-0000-4000-8000"),
              FailsWith(Eq("用户标识无效")));
  EXPECT_THAT(account_profile_dir("/acct", "https://hub.zelqa.example", "../../etc"),
              FailsWith(Eq("用户标识无效")));
  // The hub address is checked first.
  EXPECT_THAT(account_profile_dir("/acct", "http://8.8.8.8", "not-a-uuid"),
              FailsWith(Eq("公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机")));
}

}  // namespace
}  // namespace zelqa::account
