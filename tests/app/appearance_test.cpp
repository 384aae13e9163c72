#include "app/appearance.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

// The look kept in the data home reads back as it was kept, and a later one
// replaces it.
TEST(Appearance, KeptLookReadsBack) {
  zelqa::testing::TempDir home;
  EXPECT_EQ(read_kept_appearance(home.path()), Appearance{});
  keep_appearance(home.path(), {.theme = "dark", .language = "zh"});
  EXPECT_EQ(read_kept_appearance(home.path()), (Appearance{.theme = "dark", .language = "zh"}));
  keep_appearance(home.path(), {.theme = "light", .language = "system"});
  EXPECT_EQ(read_kept_appearance(home.path()),
            (Appearance{.theme = "light", .language = "system"}));
}

// A file that does not read gives the system's look; a member that is
// missing or not a text gives that member's default, and the other stands.
TEST(Appearance, DamagedFilesGiveTheSystemsLook) {
  struct Case {
    const char* text;
    Appearance expected;
  };
  const Case cases[] = {
      {"", {}},
      {"not json", {}},
      {"[\"dark\",\"zh\"]", {}},
      {R"({"theme":"dark","language":"zh"} trailing)", {}},
      {R"({"theme":"dark"})", {.theme = "dark"}},
      {R"({"theme":1,"language":"en"})", {.language = "en"}},
      {R"({"theme":"dark","language":null,"other":true})", {.theme = "dark"}},
  };
  zelqa::testing::TempDir home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(home / kAppearanceFileName, std::ios::trunc) << c.text;
    EXPECT_EQ(read_kept_appearance(home.path()), c.expected);
  }
}

// The page gets the look as JSON data in its script, so a setting's text can
// never become code.
TEST(Appearance, ScriptCarriesTheLookAsData) {
  EXPECT_EQ(appearance_script({.theme = "dark", .language = "zh"}),
            R"(window.__ZELQA_APPEARANCE__={"theme":"dark","language":"zh"};)");
  EXPECT_EQ(appearance_script({.theme = "'};alert(1);//", .language = "\"</script>"}),
            R"(window.__ZELQA_APPEARANCE__={"theme":"'};alert(1);//","language":"\"</script>"};)");
}

}  // namespace
}  // namespace zelqa::app
