#include "app/command_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/access_class.h"
#include "command_test_support.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using namespace zelqa::app::testing;

using Json = nlohmann::json;

const std::filesystem::path kRoot = "/data/accounts/profiles/alice";

MATCHER(Answered, "answers a value") { return arg.has_value(); }

// A gate over a table where every command echoes, with runners that run in
// place and a stand-in access check.
class CommandGateTest : public ::testing::Test {
 protected:
  CommandGateTest() {
    auto full = std::make_shared<CommandTable>();
    register_echo_bodies(*full);
    gate = make_gate(std::move(full));
  }

  std::unique_ptr<CommandGate> make_gate(std::shared_ptr<const CommandTable> table) {
    return std::make_unique<CommandGate>(CommandGateSetup{
        std::move(table), access, [this]() -> base::Result<std::filesystem::path> {
          if (!root_error.empty()) return base::fail(root_error);
          return kRoot;
        },
        {inline_runner(), inline_runner()}});
  }

  CommandAnswer call(std::string name, Json args, std::string view = "ui") {
    Answers one;
    gate->run(CommandCall{std::move(view), std::move(name), std::move(args), one.responder()});
    return one.only();
  }

  CommandAnswer call_valid(const CommandSpec& spec, std::string view = "ui") {
    return call(std::string(spec.name), echo_args(spec), std::move(view));
  }

  std::shared_ptr<TestAccessCheck> access = std::make_shared<TestAccessCheck>();
  std::string root_error;
  std::unique_ptr<CommandGate> gate;
};

// Over every command with an administrator signed in: refused commands never
// reach the check, open ones run without it, all others are checked with
// their authorization and run; the access log gets exactly the five logged
// commands, each with the account folder.
TEST_F(CommandGateTest, EveryCommandThroughTheGate) {
  access->user = test_user("admin");
  const std::set<std::string> logged = {"ssh_hosts_save", "ssh_hosts_remove", "session_delete",
                                        "session_export", "personal_compute"};
  std::vector<std::string> expected_log;
  for (const CommandSpec& spec : command_specs()) {
    SCOPED_TRACE(spec.name);
    const std::size_t checks_before = access->checks().size();
    const CommandAnswer answer = call_valid(spec);
    const AccessClass access_class = command_access_class(spec.name);
    switch (access_class.kind) {
      case AccessClass::Kind::Refused:
        EXPECT_THAT(answer, FailsWith(Eq(std::string(kCommandRefusedText))));
        EXPECT_EQ(access->checks().size(), checks_before);
        break;
      case AccessClass::Kind::Open:
        EXPECT_THAT(answer, Answered());
        EXPECT_EQ(access->checks().size(), checks_before);
        break;
      case AccessClass::Kind::Authorization:
        EXPECT_THAT(answer, Answered());
        ASSERT_EQ(access->checks().size(), checks_before + 1);
        EXPECT_EQ(access->checks().back().authorization, access_class.authorization);
        EXPECT_EQ(access->checks().back().root, kRoot);
        break;
    }
    if (logged.contains(std::string(spec.name))) expected_log.emplace_back(spec.name);
  }
  std::vector<std::string> log_commands;
  for (const auto& line : access->log()) {
    log_commands.push_back(line.command);
    EXPECT_EQ(line.root, kRoot);
    EXPECT_EQ(line.user_id, access->user->id);
  }
  EXPECT_EQ(log_commands, expected_log);
  EXPECT_EQ(log_commands.size(), 5u);
}

// While nobody is signed in, open commands work and every other command
// answers the access check's own text, whatever its arguments.
TEST_F(CommandGateTest, SignedOut) {
  EXPECT_THAT(call("window_control", {{"action", "minimize"}}), Answered());
  EXPECT_THAT(call("hub_status", Json::object()), Answered());
  EXPECT_THAT(call("app_info", Json::object()), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  EXPECT_THAT(call("client_log", Json::object()), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  EXPECT_THAT(call("ssh_hosts_save", {{"nodraft", 1}}), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  EXPECT_TRUE(access->log().empty());
}

// The authorization "qa" passes for an administrator without authorizations
// and for an account that holds it; others get the check's text unchanged.
TEST_F(CommandGateTest, QaAuthorization) {
  struct Case {
    records::User user;
    bool passes;
  };
  const std::vector<Case> cases = {
      {test_user("admin"), true},
      {test_user("user", {"qa"}), true},
      {test_user("user", {"docgen", "QA"}), false},
      {test_user("researcher"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user.role + " " + ::testing::PrintToString(c.user.authorizations));
    access->user = c.user;
    for (const char* name : {"cloud_qa", "research"}) {
      SCOPED_TRACE(name);
      const CommandAnswer answer = call_valid(*find_command_spec(name));
      if (c.passes) {
        EXPECT_THAT(answer, Answered());
      } else {
        EXPECT_THAT(answer, FailsWith(Eq("FORBIDDEN: 当前账号没有该功能授权")));
      }
    }
    // The empty authorization needs only the sign-in.
    EXPECT_THAT(call("app_info", Json::object()), Answered());
  }
}

// A refused command is refused before anything of its call is looked at:
// not its arguments (here undecodable), not its view, not the account.
TEST_F(CommandGateTest, RefusedBeforeArguments) {
  access->user = test_user("admin");
  for (const char* name : {"knowledge_search", "ssh_hosts_bind", "light_update_apply",
                           "platform_login", "migrate_import", "", "Hub_status", "hub_status ",
                           "ssh_hosts_save\n"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(name, Json::array({1, 2}), "dsh"),
                FailsWith(Eq(std::string(kCommandRefusedText))));
    EXPECT_THAT(call(name, "not an object", "ui"), FailsWith(Eq(std::string(kCommandRefusedText))));
  }
  EXPECT_TRUE(access->checks().empty());
  EXPECT_TRUE(access->log().empty());
}

// Order of checks: the account check comes before the arguments, which come
// before the calling view.
TEST_F(CommandGateTest, OrderOfChecks) {
  // billing needs an account, decodes action and body, and only serves "ui".
  EXPECT_THAT(call("billing", Json::object(), "dsh"), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  access->user = test_user("user");
  EXPECT_THAT(call("billing", Json::object(), "dsh"),
              FailsWith(HasSubstr("invalid args `action` for command `billing`")));
  EXPECT_THAT(call("billing", {{"action", "plans"}, {"body", nullptr}}, "dsh"),
              FailsWith(Eq("仅账号界面可进行计费操作")));
  EXPECT_THAT(call("billing", {{"action", "plans"}, {"body", nullptr}}, "ui"), Answered());
  // An open "ui"-only command refuses another view without any account.
  access->user.reset();
  EXPECT_THAT(call("hub_remembered_login", Json::object(), "dsh"),
              FailsWith(Eq("FORBIDDEN: 仅登录界面可读取保存的登录信息")));
}

// A logged command is logged after a good check and before its arguments
// are decoded, so a call with bad arguments still leaves its line; commands
// that are not logged leave none.
TEST_F(CommandGateTest, AccessLogBeforeArguments) {
  access->user = test_user("user");
  EXPECT_THAT(call("ssh_hosts_save", Json::object()),
              FailsWith(Eq("invalid args `draft` for command `ssh_hosts_save`: command "
                           "ssh_hosts_save missing required key draft")));
  ASSERT_EQ(access->log().size(), 1u);
  EXPECT_EQ(access->log()[0].command, "ssh_hosts_save");
  EXPECT_THAT(call("ssh_hosts_list", Json::object()), Answered());
  EXPECT_EQ(access->log().size(), 1u);
}

// A log that cannot be written never stops the command.
TEST_F(CommandGateTest, LogFailureDoesNotStopTheCommand) {
  access->user = test_user("user");
  access->log_throws = true;
  EXPECT_THAT(call("session_delete", {{"sessionId", "session-1"}}), Answered());
}

// A command that is not registered yet is refused like an unknown name,
// before any account check or access log.
TEST_F(CommandGateTest, UnregisteredCommandIsRefused) {
  auto partial = std::make_shared<CommandTable>();
  partial->add("hub_status", [](const CommandContext&) -> base::Result<void> { return base::ok(); });
  gate = make_gate(std::move(partial));
  access->user = test_user("admin");
  EXPECT_THAT(call("session_delete", {{"sessionId", "session-1"}}),
              FailsWith(Eq(std::string(kCommandRefusedText))));
  EXPECT_THAT(call("window_control", {{"action", "close"}}),
              FailsWith(Eq(std::string(kCommandRefusedText))));
  EXPECT_THAT(call("hub_status", Json::object()), Answered());
  EXPECT_TRUE(access->checks().empty());
  EXPECT_TRUE(access->log().empty());
}

// Failures around the check answer the call once: an account folder that
// is not known yet answers its text, a check that throws the exception's.
TEST_F(CommandGateTest, CheckFailuresAnswerOnce) {
  root_error = "应用尚未就绪";
  EXPECT_THAT(call("app_info", Json::object()), FailsWith(Eq("应用尚未就绪")));
  EXPECT_THAT(call("hub_status", Json::object()), Answered());
  root_error.clear();
  access->check_throws = true;
  EXPECT_THAT(call("app_info", Json::object()), FailsWith(Eq("内部错误：credential store exploded")));
}

}  // namespace
}  // namespace zelqa::app
