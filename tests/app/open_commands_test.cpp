#include "app/open_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "account/hub_address.h"
#include "local_commands_harness.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using Opened = testing::RecordingOpener::Opened;
using Json = nlohmann::json;

// `open_path` answers the path check's texts for paths that are not whole,
// existing local paths, and hands nothing to the opener then.
TEST(OpenPathCommand, RefusesPathsThatAreNotWholeExistingPaths) {
  testing::LocalCommandsHarness harness;
  const std::string missing = (harness.temp() / "nowhere" / "file.txt").string();
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", "请选择完整的本机文件或文件夹路径"},
      {"relative/file.txt", "请选择完整的本机文件或文件夹路径"},
      {"C:relative", "请选择完整的本机文件或文件夹路径"},
      {"C:\\Users\\a", "请选择完整的本机文件或文件夹路径"},
      {" " + harness.paths().root.string(), "请选择完整的本机文件或文件夹路径"},
      {missing, "所选路径不存在或无法访问"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(harness.call("open_path", {{"path", c.path}}), FailsWith(c.text));
  }
  EXPECT_THAT(harness.opener().opened(), IsEmpty());
}

// A folder and a file are handed to the opener as the exact text received
// (not normalised), and the answer is null.
TEST(OpenPathCommand, HandsTheTextUnchangedToTheOpener) {
  testing::LocalCommandsHarness harness;
  const auto folder = harness.paths().workspace;
  std::ofstream(folder / "result.csv") << "a,b\n";
  const std::string file_with_dots = folder.string() + "/./result.csv";
  const std::string folder_with_slash = folder.string() + "/";
  EXPECT_THAT(harness.call("open_path", {{"path", folder_with_slash}}), HoldsValue(Json(nullptr)));
  EXPECT_THAT(harness.call("open_path", {{"path", file_with_dots}}), HoldsValue(Json(nullptr)));
  EXPECT_THAT(harness.opener().opened(),
              ElementsAre(Opened{"path", folder_with_slash}, Opened{"path", file_with_dots}));
}

// The opener's error reaches the page as the command's error.
TEST(OpenPathCommand, AnswersTheOpenersError) {
  testing::LocalCommandsHarness harness;
  harness.opener().failure = "No such file or directory (os error 2)";
  EXPECT_THAT(harness.call("open_path", {{"path", harness.paths().root.string()}}),
              FailsWith("No such file or directory (os error 2)"));
  EXPECT_THAT(harness.call("open_external", {{"url", "https://example.org/"}}),
              FailsWith("No such file or directory (os error 2)"));
}

// With the accounts subsystem's real link check, only http and https links
// with a host leave the program, in their normalised form; everything else
// is answered with the check's text and reaches no opener.
TEST(OpenExternalCommand, OnlyWebLinksReachTheOpener) {
  testing::LocalCommandsHarness harness;
  struct Case {
    std::string url;
    std::optional<std::string> opened;  // else refused with `text`
    std::string text;
  };
  const std::vector<Case> cases = {
      {"https://example.org", "https://example.org/", ""},
      {"HTTP://Example.ORG/a b?q=1#x", "http://example.org/a%20b?q=1#x", ""},
      {"HTTPS://example.org/docs", "https://example.org/docs", ""},
      {"file:///etc/passwd", std::nullopt, "仅允许打开网页链接"},
      {"mailto:someone@example.org", std::nullopt, "仅允许打开网页链接"},
      {"javascript:alert(1)", std::nullopt, "仅允许打开网页链接"},
      {"ftp://example.org/", std::nullopt, "仅允许打开网页链接"},
      {"not a link", std::nullopt, "链接无效"},
      {"", std::nullopt, "链接无效"},
  };
  std::vector<Opened> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = harness.call("open_external", {{"url", c.url}});
    if (c.opened) {
      EXPECT_THAT(answer, HoldsValue(Json(nullptr)));
      expected.push_back({"url", *c.opened});
    } else {
      EXPECT_THAT(answer, FailsWith(c.text));
    }
  }
  EXPECT_EQ(harness.opener().opened(), expected);
}

// Both commands take their one argument by key; a missing key is the
// bridge's argument error and opens nothing.
TEST(OpenCommands, MissingArgumentIsTheArgumentError) {
  testing::LocalCommandsHarness harness;
  EXPECT_THAT(harness.call("open_path", Json::object()),
              FailsWith("invalid args `path` for command `open_path`: command open_path missing required key path"));
  EXPECT_THAT(harness.call("open_external", {{"url", 5}}), FailsWith(::testing::HasSubstr("invalid args `url`")));
  EXPECT_THAT(harness.opener().opened(), IsEmpty());
}

}  // namespace
}  // namespace zelqa::app
