/*
 * Checks the installed version lookup against a table of package.json contents, laying out a
 * package folder under a temporary root for each row.
 */
#include "agent/launch/installed_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace zelqa::agent::launch {
namespace {

// The package's version is read from its package.json; anything unreadable
// answers "?".
TEST(InstalledDshVersion, ReadsVersionOrQuestionMark) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* expected;
  };
  const Case cases[] = {
      {"version text", R"({"name":"x","version":"2.3.1"})", "2.3.1"},
      {"no file", nullptr, "?"},
      {"not JSON", "version: 1", "?"},
      {"not an object", R"(["2.3.1"])", "?"},
      {"number", R"({"version":2})", "?"},
      {"missing", R"({"name":"x"})", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root per row keeps the valid file of the first row from answering for "no file".
    testing::TempDir root;
    if (c.content != nullptr) {
      // The stream creates no missing folders and would fail silently without this.
      std::filesystem::create_directories(dsh_package_dir(root.path()));
      // The temporary stream closes at the semicolon, so the text is on disk before the lookup
      // reads it.
      std::ofstream(dsh_package_dir(root.path()) / "package.json") << c.content;
    }
    EXPECT_EQ(installed_dsh_version(root.path()), c.expected);
  }
}

}  // namespace
}  // namespace zelqa::agent::launch
