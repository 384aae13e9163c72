#include "app/run_modes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "testing/run_process.h"

namespace zelqa::app {
namespace {

RunMode mode_of(std::vector<const char*> args) {
  args.insert(args.begin(), "/opt/zelqa/zelqa");
  return choose_run_mode(args);
}

// The table order decides which switch wins, and only exact arguments match.
TEST(RunModes, ChoosesFirstSwitchInTableOrder) {
  struct Case {
    std::vector<const char*> args;
    RunMode expected;
  };
  const std::vector<Case> cases = {
      {{}, RunMode::Desktop},
      {{"--ssh-mcp"}, RunMode::SshMcp},
      {{"x", "--ssh-mcp", "y"}, RunMode::SshMcp},
      {{"--ssh-mcp", "--figure-command"}, RunMode::FigureCommand},
      {{"--platform-mcp", "--ssh-mcp"}, RunMode::PlatformMcp},
      {{"--auth-serve", "--auth-check"}, RunMode::AuthCheck},
      {{"--auth-check", "--company-llm-session"}, RunMode::CompanyLlmSession},
      {{"--chat-knowledge", "--platform-mcp"}, RunMode::ChatKnowledge},
      // Near misses match nothing.
      {{"--SSH-MCP"}, RunMode::Desktop},
      {{"--ssh-mcp=1"}, RunMode::Desktop},
      {{"--ssh-mc"}, RunMode::Desktop},
      {{"-ssh-mcp"}, RunMode::Desktop},
      {{"--ssh-mcp "}, RunMode::Desktop},
      {{"\xff\xfe--ssh-mcp"}, RunMode::Desktop},
      {{"--figure-command=yes", "--Auth-Check"}, RunMode::Desktop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(mode_of(c.args), c.expected);
  }
}

// The executable's own path takes part in the search like any argument.
TEST(RunModes, ExecutablePathCountsAsArgument) {
  const std::vector<const char*> args = {"--auth-check"};
  EXPECT_EQ(choose_run_mode(args), RunMode::AuthCheck);
}

// Every child sees the same 64 lower-case hex digits, whatever mode started it.
TEST(RunModes, LocalCodeKeyReachesChildren) {
  install_local_code_key();
  const auto first = testing::run_process({"/bin/sh", "-c", "printf %s \"$ZELQA_LOCAL_CODE_KEY\""});
  ASSERT_EQ(first.exit_code, 0);
  EXPECT_TRUE(std::regex_match(first.stdout_text, std::regex("[0-9a-f]{64}"))) << first.stdout_text;
  install_local_code_key();
  const auto second = testing::run_process({"/bin/sh", "-c", "printf %s \"$ZELQA_LOCAL_CODE_KEY\""});
  EXPECT_EQ(first.stdout_text, second.stdout_text);
}

}  // namespace
}  // namespace zelqa::app
