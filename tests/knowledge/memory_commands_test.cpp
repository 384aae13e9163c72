// The two memory commands as the page calls them: only the settings view is
// answered, the local memory needs a running agent, and the bodies' own
// refusals come back unchanged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_context.h"
#include "agent/launch/runtime.h"
#include "command/command_test_support.h"
#include "knowledge/memory_commands.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;

// Which caller gets which answer before anything is sent anywhere.
TEST(MemoryCommands, CallersAndRefusals) {
  zelqa::testing::TempDir home;
  command::CommandTable table;
  register_memory_commands(table, {.account = std::make_shared<account::AccountContext>(),
                                   .account_home = home.path(),
                                   .agent = agent::launch::new_dsh_runtime(),
                                   .cloud = {.base = "http://127.0.0.1:9"}});
  struct Case {
    std::string view;
    std::string command;
    std::string action;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dsh", "cloud_memory", "get", "仅设置界面可管理用户记忆"},
      {"dsh", "local_memory", "state", "仅设置界面可管理本地记忆"},
      {"ui", "cloud_memory", "forget", "不支持此记忆操作"},
      {"ui", "cloud_memory", "delete", "记忆条目标识无效"},
      {"ui", "local_memory", "state", "对话服务尚未就绪，请稍后重试"},
      {"ui", "local_memory", "update", "对话服务尚未就绪，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view + " " + c.command + " " + c.action);
    command::testing::Answers answers;
    table.dispatch(command::CommandCall{c.view, c.command, json{{"action", c.action}, {"body", json::object()}},
                                        answers.responder()},
                   command::testing::inline_runner());
    EXPECT_THAT(answers.only(), FailsWith(Eq(c.error)));
  }
}

}  // namespace
}  // namespace zelqa::knowledge
