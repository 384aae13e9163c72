#include "app/command_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "account/access_check_support.h"
#include "command/command_catalog.h"
#include "command/command_test_support.h"
#include "testing/files.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using namespace zelqa::command::testing;

using Json = nlohmann::json;

MATCHER(Answered, "answers a value") { return arg.has_value(); }

constexpr const char* kAdminId = "9b2d7c4e-1f3a-4e5b-8c6d-7e8f9a0b1c2d";

// A gate over a table where every command echoes, with runners that run in
// place, in front of the real access check and access log against the test
// hub: "lin" holds "qa", "mei" holds nothing, "root" is an administrator.
class CommandGateTest : public account::test::HubAccountFixture {
 protected:
  void SetUp() override {
    HubAccountFixture::SetUp();
    hub_->add_account({"root", "secret", kAdminId, "admin", {}});
    auto full = std::make_shared<command::CommandTable>();
    command::testing::register_echo_bodies(*full);
    gate = make_gate(std::move(full));
  }

  std::unique_ptr<CommandGate> make_gate(std::shared_ptr<const command::CommandTable> table) {
    return std::make_unique<CommandGate>(CommandGateSetup{
        std::move(table), context_,
        [this]() -> base::Result<std::filesystem::path> {
          if (!root_error.empty()) return base::fail(root_error);
          return root;
        },
        command::testing::inline_runner()});
  }

  void sign_in_as(const std::string& username) {
    root = sign_in(username);
    context_->session_changed();
  }

  command::CommandAnswer call(std::string name, Json args, std::string view = "ui") {
    command::testing::Answers one;
    gate->run(command::CommandCall{std::move(view), std::move(name), std::move(args), one.responder()});
    return one.only();
  }

  command::CommandAnswer call_valid(const command::CommandSpec& spec, std::string view = "ui") {
    return call(std::string(spec.name), command::testing::echo_args(spec), std::move(view));
  }

  // The lines of the account's access log, in order.
  std::vector<Json> log_lines() const {
    std::vector<Json> lines;
    const auto file = root / "logs" / "account-access.jsonl";
    if (!std::filesystem::is_regular_file(file)) return lines;
    std::istringstream text(zelqa::testing::read_text(file));
    for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  // The commands named in the access log, in order.
  std::vector<std::string> logged_commands() const {
    std::vector<std::string> commands;
    for (const Json& line : log_lines()) commands.push_back(line.at("action").get<std::string>());
    return commands;
  }

  std::filesystem::path root = home_.path() / "nobody";
  std::string root_error;
  std::unique_ptr<CommandGate> gate;
};

// Over every command with an administrator signed in: refused commands never
// reach the hub, open ones run without it, all others are checked and run;
// the access log gets exactly the five logged commands, for the admin's id.
TEST_F(CommandGateTest, EveryCommandThroughTheGate) {
  sign_in_as("root");
  std::vector<std::string> expected_log;
  for (const command::CommandSpec& spec : command::command_specs()) {
    SCOPED_TRACE(spec.name);
    context_->session_changed();
    hub_->clear_requests();
    const command::CommandAnswer answer = call_valid(spec);
    switch (spec.access.kind) {
      case command::AccessClass::Kind::Refused:
        EXPECT_THAT(answer, FailsWith(Eq(std::string(command::kCommandRefusedText))));
        EXPECT_TRUE(hub_->requests().empty());
        break;
      case command::AccessClass::Kind::Open:
        EXPECT_THAT(answer, Answered());
        EXPECT_TRUE(hub_->requests().empty());
        break;
      case command::AccessClass::Kind::Authorization:
        EXPECT_THAT(answer, Answered());
        EXPECT_FALSE(hub_->requests().empty());
        break;
    }
    if (spec.logged) expected_log.emplace_back(spec.name);
  }
  EXPECT_EQ(logged_commands(), expected_log);
  EXPECT_EQ(expected_log.size(), 5u);
  for (const Json& line : log_lines()) EXPECT_EQ(line.at("user"), kAdminId);
}

// While nobody is signed in, open commands work and every command that needs
// an account answers the access check's own text, whatever its arguments, and
// its body never runs.
TEST_F(CommandGateTest, SignedOut) {
  for (const command::CommandSpec& spec : command::command_specs()) {
    SCOPED_TRACE(spec.name);
    if (spec.access.kind == command::AccessClass::Kind::Open) {
      EXPECT_THAT(call_valid(spec), Answered());
    } else if (spec.access.kind == command::AccessClass::Kind::Authorization) {
      EXPECT_THAT(call_valid(spec), FailsWith(HasSubstr("UNAUTHORIZED: ")));
      EXPECT_THAT(call(std::string(spec.name), Json::object()), FailsWith(HasSubstr("UNAUTHORIZED: ")));
    }
  }
  EXPECT_TRUE(logged_commands().empty());
}

// The authorization "qa" passes for an account that holds it and for an
// administrator without it; others get the check's text unchanged, while the
// empty authorization needs only the sign-in.
TEST_F(CommandGateTest, QaAuthorization) {
  for (const auto& [username, passes] :
       std::vector<std::pair<std::string, bool>>{{"root", true}, {"lin", true}, {"mei", false}}) {
    SCOPED_TRACE(username);
    sign_in_as(username);
    for (const char* name : {"cloud_qa", "research"}) {
      SCOPED_TRACE(name);
      const command::CommandAnswer answer = call_valid(*command::find_command_spec(name));
      if (passes) {
        EXPECT_THAT(answer, Answered());
      } else {
        EXPECT_THAT(answer, FailsWith(Eq(std::string(account::kNotAuthorizedText))));
      }
    }
    EXPECT_THAT(call("app_info", Json::object()), Answered());
  }
}

// A refused command is refused before anything of its call is looked at:
// not its arguments (here undecodable), not its view, not the account.
TEST_F(CommandGateTest, RefusedBeforeArguments) {
  sign_in_as("root");
  for (const char* name : {"knowledge_search", "ssh_hosts_bind", "light_update_apply",
                           "platform_login", "migrate_import", "", "Hub_status", "hub_status ",
                           "ssh_hosts_save\n"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(name, Json::array({1, 2}), "dsh"),
                FailsWith(Eq(std::string(command::kCommandRefusedText))));
    EXPECT_THAT(call(name, "not an object", "ui"), FailsWith(Eq(std::string(command::kCommandRefusedText))));
  }
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(logged_commands().empty());
}

// Order of checks: the account check comes before the arguments, which come
// before the calling view.
TEST_F(CommandGateTest, OrderOfChecks) {
  // billing needs an account, decodes action and body, and only serves "ui".
  EXPECT_THAT(call("billing", Json::object(), "dsh"), FailsWith(HasSubstr("UNAUTHORIZED: ")));
  sign_in_as("mei");
  EXPECT_THAT(call("billing", Json::object(), "dsh"),
              FailsWith(HasSubstr("invalid args `action` for command `billing`")));
  EXPECT_THAT(call("billing", {{"action", "plans"}, {"body", nullptr}}, "dsh"),
              FailsWith(Eq("仅账号界面可进行计费操作")));
  EXPECT_THAT(call("billing", {{"action", "plans"}, {"body", nullptr}}, "ui"), Answered());
  // An open "ui"-only command refuses another view whoever is signed in.
  EXPECT_THAT(call("hub_remembered_login", Json::object(), "dsh"),
              FailsWith(Eq("FORBIDDEN: 仅登录界面可读取保存的登录信息")));
}

// A logged command is logged after a good check and before its arguments
// are decoded, so a call with bad arguments still leaves its line; commands
// that are not logged leave none.
TEST_F(CommandGateTest, AccessLogBeforeArguments) {
  sign_in_as("mei");
  EXPECT_THAT(call("ssh_hosts_save", Json::object()),
              FailsWith(Eq("invalid args `draft` for command `ssh_hosts_save`: command "
                           "ssh_hosts_save missing required key draft")));
  EXPECT_THAT(logged_commands(), ::testing::ElementsAre("ssh_hosts_save"));
  EXPECT_THAT(call("ssh_hosts_list", Json::object()), Answered());
  EXPECT_THAT(logged_commands(), ::testing::ElementsAre("ssh_hosts_save"));
}

// A log that cannot be written (its folder is a file) never stops the command.
TEST_F(CommandGateTest, LogFailureDoesNotStopTheCommand) {
  sign_in_as("mei");
  zelqa::testing::write_text(root / "logs", "not a folder");
  EXPECT_THAT(call("session_delete", {{"sessionId", "session-1"}}), Answered());
}

// A command that is not registered yet is refused like an unknown name,
// before any account check or access log.
TEST_F(CommandGateTest, UnregisteredCommandIsRefused) {
  auto partial = std::make_shared<command::CommandTable>();
  partial->add("hub_status", [](const command::CommandContext&) -> base::Result<void> { return base::ok(); });
  gate = make_gate(std::move(partial));
  sign_in_as("root");
  EXPECT_THAT(call("session_delete", {{"sessionId", "session-1"}}),
              FailsWith(Eq(std::string(command::kCommandRefusedText))));
  EXPECT_THAT(call("window_control", {{"action", "close"}}),
              FailsWith(Eq(std::string(command::kCommandRefusedText))));
  EXPECT_THAT(call("hub_status", Json::object()), Answered());
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(logged_commands().empty());
}

// Before the account's folder is known, a command whose body joins the table
// only then answers the folder's text, whatever its access class; once the
// folder is known, a command still not registered is refused. Neither asks
// the hub or writes the access log.
TEST_F(CommandGateTest, CommandsRegisteredLaterAnswerTheFolderTextBefore) {
  auto partial = std::make_shared<command::CommandTable>();
  partial->add("hub_status",
               [](const command::CommandContext&) -> base::Result<void> { return base::ok(); });
  gate = make_gate(std::move(partial));
  sign_in_as("root");
  root_error = "UNAUTHORIZED: 请登录";
  EXPECT_THAT(call("app_info", Json::object()), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  EXPECT_THAT(call("window_control", {{"action", "close"}}), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  EXPECT_THAT(call("hub_status", Json::object()), Answered());
  root_error.clear();
  EXPECT_THAT(call("app_info", Json::object()),
              FailsWith(Eq(std::string(command::kCommandRefusedText))));
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(logged_commands().empty());
}

// An account folder that is not known yet answers its own text, and only
// for the commands that need the account.
TEST_F(CommandGateTest, UnknownAccountFolderAnswersItsText) {
  root_error = "应用尚未就绪";
  EXPECT_THAT(call("app_info", Json::object()), FailsWith(Eq("应用尚未就绪")));
  EXPECT_THAT(call("hub_status", Json::object()), Answered());
}

}  // namespace
}  // namespace zelqa::app
