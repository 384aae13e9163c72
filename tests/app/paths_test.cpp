// The data home and the account folders.
#include "app/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "os/environment.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;

using ::zelqa::testing::ScopedEnv;

enum class Entry { none, folder, file };

void make_entry(const std::filesystem::path& path, Entry kind) {
  if (kind == Entry::folder) std::filesystem::create_directories(path);
  if (kind == Entry::file) std::ofstream(path) << "x";
}

// The home variables win and are used unchanged (only "\\?\" goes); else the
// profile folder's "Kavrel" when any entry of that name exists, else "Zelqa".
TEST(ResolveHome, ChoosesByEnvironmentThenProfileEntries) {
  testing::TempDir profile;
  const std::string p = profile.path().string();
  struct Case {
    const char* name;
    std::optional<std::string> zelqa_home, kavrel_home, userprofile, home;
    Entry kavrel, zelqa;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"ZELQA_HOME first", "/z", "/k", p, p, Entry::folder, Entry::none, "/z"},
      {"relative ZELQA_HOME unchanged", "data/home", std::nullopt, p, p, Entry::none, Entry::none, "data/home"},
      {"verbatim prefix stripped", R"(\\?\C:\Users\me\Zelqa)", std::nullopt, p, p, Entry::none, Entry::none,
       R"(C:\Users\me\Zelqa)"},
      {"KAVREL_HOME next", std::nullopt, "/k", p, p, Entry::none, Entry::none, "/k"},
      {"empty ZELQA_HOME counts as unset", "", "/k", p, p, Entry::none, Entry::none, "/k"},
      {"Kavrel preferred over Zelqa", std::nullopt, std::nullopt, p, std::nullopt, Entry::folder, Entry::folder,
       profile / "Kavrel"},
      {"a file named Kavrel counts", std::nullopt, std::nullopt, p, std::nullopt, Entry::file, Entry::none,
       profile / "Kavrel"},
      {"Zelqa without Kavrel", std::nullopt, std::nullopt, std::nullopt, p, Entry::none, Entry::folder,
       profile / "Zelqa"},
      {"Zelqa when nothing exists", std::nullopt, std::nullopt, std::nullopt, p, Entry::none, Entry::none,
       profile / "Zelqa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(profile / "Kavrel");
    std::filesystem::remove_all(profile / "Zelqa");
    make_entry(profile / "Kavrel", c.kavrel);
    make_entry(profile / "Zelqa", c.zelqa);
    ScopedEnv env({{"ZELQA_HOME", c.zelqa_home},
                   {"KAVREL_HOME", c.kavrel_home},
                   {"USERPROFILE", c.userprofile},
                   {"HOME", c.home}});
    EXPECT_THAT(resolve_home(), HoldsValue(Eq(c.expected)));
  }
}

// USERPROFILE names the profile before HOME; with no variable at all there is
// no home.
TEST(ResolveHome, NeedsSomeHomeVariable) {
  testing::TempDir a, b;
  {
    ScopedEnv env({{"ZELQA_HOME", std::nullopt}, {"KAVREL_HOME", std::nullopt},
                   {"USERPROFILE", a.path().string()}, {"HOME", b.path().string()}});
    EXPECT_THAT(resolve_home(), HoldsValue(Eq(a / "Zelqa")));
  }
  ScopedEnv env({{"ZELQA_HOME", std::nullopt}, {"KAVREL_HOME", std::nullopt},
                 {"USERPROFILE", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_THAT(resolve_home(), FailsWith(Eq("home directory")));
}

// Only a leading "\\?\" on a text longer than three characters goes.
TEST(StripVerbatimPrefix, RemovesOnlyTheLeadingPrefix) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\data)", R"(C:\data)"},
      {R"(\\?\UNC\server\share)", R"(UNC\server\share)"},
      {R"(\\?\)", ""},
      {R"(\\?)", R"(\\?)"},
      {R"(C:\\?\x)", R"(C:\\?\x)"},
      {"/home/user/Zelqa", "/home/user/Zelqa"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(strip_verbatim_prefix(input), std::filesystem::path(expected));
  }
}

// The six folders lie where the table puts them, and their JSON form has its
// keys in byte order.
TEST(AppPaths, DeriveAndWriteAsJson) {
  const auto paths = derive_app_paths("/data/accounts/locked");
  EXPECT_EQ(app_paths_json(paths).dump(),
            R"({"bioenv":"/data/accounts/locked/bioenv",)"
            R"("dshHome":"/data/accounts/locked/dsh-home",)"
            R"("logs":"/data/accounts/locked/logs",)"
            R"("root":"/data/accounts/locked",)"
            R"("skills":"/data/accounts/locked/dsh-home/skills",)"
            R"("workspace":"/data/accounts/locked/workspace"})");
  // A folder name that is not UTF-8 still gives writable JSON.
  const auto odd = app_paths_json(derive_app_paths("/data/\xff\xfe"));
  EXPECT_EQ(odd.at("root"), "/data/\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NO_THROW(static_cast<void>(odd.dump()));
}

// All six folders are created with their parents; one that cannot be made
// does not stop the others.
TEST(AppPaths, CreatesTheFoldersAndIgnoresFailures) {
  testing::TempDir dir;
  const auto paths = derive_app_paths(dir / "home/accounts/locked");
  std::filesystem::create_directories(paths.root);
  std::ofstream(paths.bioenv) << "a file where a folder belongs";
  create_app_folders(paths);
  for (const auto& folder : {paths.root, paths.dsh_home, paths.workspace, paths.skills, paths.logs}) {
    SCOPED_TRACE(folder.string());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(paths.bioenv));
}

}  // namespace
}  // namespace zelqa::app
