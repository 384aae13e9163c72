// The user's documents folder: as the user folders file names it, else
// "Documents" in the home folder, else the home folder.
#include "os/documents_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::os {
namespace {

using ::zelqa::testing::ScopedEnv;

// What XDG_DOCUMENTS_DIR says, read as the desktop's own tools read it: the
// last assignment, "$HOME" replaced, quotes required, relative paths and
// texts a shell would expand otherwise ignored.
TEST(DocumentsDir, ReadsTheUserFoldersFile) {
  struct Case {
    std::string text;
    std::optional<std::filesystem::path> expected;
  };
  const std::filesystem::path home = "/home/lin";
  for (const Case& c : {
           Case{"XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n", "/home/lin/Documents"},
           Case{"# written by "
                "xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/"
                "Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n",
                "/home/lin/文档"},
           Case{"XDG_DOCUMENTS_DIR=\"/data/papers\"", "/data/papers"},
           Case{"XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/lin"},
           Case{"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "/home/lin/b"},
           Case{"XDG_DOCUMENTS_DIR=\"$HOME/../../etc\"\n", "/etc"},
           Case{"XDG_DOCUMENTS_DIR=\"Documents\"\n", std::nullopt},
           Case{"XDG_DOCUMENTS_DIR=$HOME/Documents\n", std::nullopt},
           Case{"XDG_DOCUMENTS_DIR=\"$(rm -rf ~)\"\n", std::nullopt},
           Case{"XDG_DOCUMENTS_DIR=\"`id`\"\n", std::nullopt},
           Case{"  XDG_DOCUMENTS_DIR=\"/x\"\n", std::nullopt},
           Case{"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(documents_dir_in(c.text, home), c.expected);
  }
}

// The named folder when it exists; "Documents" when the named one does not;
// the home folder when neither does.
TEST(DocumentsDir, FallsBackToFoldersThatExist) {
  testing::TempDir temp;
  const auto home = temp.path() / "home";
  const auto config = temp.path() / "config";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(config);
  ScopedEnv env({{"HOME", home.string()},
                 {"USERPROFILE", std::nullopt},
                 {"XDG_CONFIG_HOME", config.string()}});
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";

  EXPECT_EQ(documents_dir(), home);
  std::filesystem::create_directories(home / "Documents");
  EXPECT_EQ(documents_dir(), home / "Documents");
  std::filesystem::create_directories(home / "Papers");
  EXPECT_EQ(documents_dir(), home / "Papers");
}

}  // namespace
}  // namespace zelqa::os
