#include "app/app_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "local_commands_harness.h"
#include "testing/files.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;

using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using Json = nlohmann::json;

// The answer holds every key, in byte order as the page receives it, with
// the platform this program runs on and the account's six folders.
TEST(AppInfoCommand, AnswersItsKeysInByteOrder) {
  testing::LocalCommandsHarness harness;
  const auto answer = harness.call("app_info");
  ASSERT_THAT(answer, zelqa::testing::Succeeds());
  const AppPaths& p = harness.paths();
  const std::string expected =
      R"({"dark":false,"dshVersion":"2.7.0","paths":{"bioenv":")" + p.bioenv.string() + R"(","dshHome":")" +
      p.dsh_home.string() + R"(","logs":")" + p.logs.string() + R"(","root":")" + p.root.string() +
      R"(","skills":")" + p.skills.string() + R"(","workspace":")" + p.workspace.string() +
      R"("},"platform":"linux","runtime":"webkitgtk","version":"1.4.2-beta.1"})";
  EXPECT_EQ(answer->dump(), expected);
}

// An unreadable agent shell version is "?" and the call still succeeds; each
// call leaves one "app_info called" line in the trace log.
TEST(AppInfoCommand, UnknownAgentVersionAndOneTraceLinePerCall) {
  testing::LocalCommandsHarness harness;
  harness.set_dsh_version("?");
  const auto answer = harness.call("app_info");
  ASSERT_THAT(answer, zelqa::testing::Succeeds());
  EXPECT_EQ((*answer)["dshVersion"], "?");
  ASSERT_THAT(harness.call("app_info"), zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(harness.paths().logs / "trace.log"), "app_info called\napp_info called\n");
}


}  // namespace
}  // namespace zelqa::app
