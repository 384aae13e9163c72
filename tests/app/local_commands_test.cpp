#include "app/local_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "local_commands_harness.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::UnorderedElementsAre;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using Json = nlohmann::json;

// The register function adds exactly the twelve local commands.
TEST(RegisterLocalCommands, AddsTheLocalCommands) {
  testing::LocalCommandsHarness harness;
  EXPECT_THAT(harness.table().registered_names(),
              UnorderedElementsAre("app_info", "client_log", "demos_seed", "git_commit", "git_init", "git_status",
                                   "open_external", "open_path", "pick_folder", "ratings_get", "ratings_set",
                                   "window_control"));
}

// Every file under a folder with its content, to see that nothing changed.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string content;
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      content = text.str();
    }
    files[entry.path().string()] = content;
  }
  return files;
}

// `demos_seed` answers an empty list on every call, signed in, and leaves
// the data home (settings and their `demosSeeded` included) as it was.
TEST(DemosSeedCommand, AnswersEmptyAndChangesNothing) {
  testing::LocalCommandsHarness harness;
  std::ofstream(harness.paths().root / "settings.json") << R"({"demosSeeded":false})";
  const auto before = snapshot(harness.temp().path());
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(harness.call("demos_seed", {{"path", "/ignored"}}), HoldsValue(Json::array()));
  }
  EXPECT_EQ(snapshot(harness.temp().path()), before);
}

}  // namespace
}  // namespace zelqa::app
