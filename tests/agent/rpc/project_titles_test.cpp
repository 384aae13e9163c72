#include "agent/rpc/project_titles.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::rpc {
namespace {

using zelqa::testing::read_text;
using zelqa::testing::write_text;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::TempDir;

// Without a file loading gives {}, and a save creates "storages" and writes
// the members compact in byte order, keeping values that are not texts.
TEST(ProjectTitles, SavesCompactSortedFileInStorages) {
  TempDir home;
  const ProjectTitlesFile titles(project_titles_path_in(home.path()));
  EXPECT_EQ(titles.path(), home / "storages" / "kavrel-project-titles.json");
  EXPECT_EQ(titles.load(), Json::object());

  titles.save(Json{{"C:\\b", "B 项目"}, {"C:\\a", "A"}, {"/z", Json{{"kept", 1}}}, {"/Z", "upper"}});
  EXPECT_EQ(read_text(titles.path()), R"({"/Z":"upper","/z":{"kept":1},"C:\\a":"A","C:\\b":"B 项目"})");
  EXPECT_EQ(titles.load()["C:\\b"], "B 项目");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(home / "storages"), fs::directory_iterator()), 1);
}

// Anything that is not one JSON object, alone, loads as {}; a later save
// replaces the damaged file.
TEST(ProjectTitles, DamagedFilesLoadEmpty) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"array", R"(["C:\\a"])"},
      {"invalid json", R"({"C:\\a":)"},
      {"text after the object", R"({"C:\\a":"A"} {"C:\\b":"B"})"},
      {"not utf-8", "{\"C:\\\\a\":\"\xff\"}"},
      {"repeated key", R"({"a":"1","a":"2"})"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    TempDir home;
    const ProjectTitlesFile titles(project_titles_path_in(home.path()));
    write_text(titles.path(), text);
    EXPECT_EQ(titles.load(), Json::object());
    titles.save(Json{{"/p", "P"}});
    EXPECT_EQ(read_text(titles.path()), R"({"/p":"P"})");
  }
  TempDir home;
  const ProjectTitlesFile titles(project_titles_path_in(home.path()));
  write_text(titles.path(), " {\"/p\":\"P\"}\n\t ");
  EXPECT_EQ(titles.load(), (Json{{"/p", "P"}}));
}

// A save that cannot create its folder fails quietly and leaves no file.
TEST(ProjectTitles, SaveFailureIsQuiet) {
  TempDir home;
  write_text(home / "storages", "a file where the folder should be");
  const ProjectTitlesFile titles(project_titles_path_in(home.path()));
  titles.save(Json{{"/p", "P"}});
  EXPECT_EQ(titles.load(), Json::object());
  EXPECT_EQ(read_text(home / "storages"), "a file where the folder should be");
}

// Concurrent updates from many threads lose no title and never leave a
// half-written file for a reader.
TEST(ProjectTitles, ConcurrentUpdatesKeepEveryTitle) {
  TempDir home;
  const ProjectTitlesFile titles(project_titles_path_in(home.path()));
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&titles, t] {
      for (int i = 0; i < kEach; ++i) {
        titles.update([&](Json& all) { all["/p/" + std::to_string(t) + "-" + std::to_string(i)] = "T"; });
        // Every load sees a whole object.
        EXPECT_TRUE(titles.load().is_object());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(titles.load().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zelqa::agent::rpc
