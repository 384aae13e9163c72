#include "remote/connection/server_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "command/command_test_support.h"
#include "os/memory_credential_store.h"
#include "remote/connection/server_secrets.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

using ::testing::Eq;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using Json = nlohmann::json;

const std::string kHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyText";

class ServerCommandsTest : public ::testing::Test {
 protected:
  ServerCommandsTest() {
    session_->paths.root = temp_ / "account";
    register_commands(table_, {.servers = servers_, .session = session_});
  }

  command::CommandAnswer call(std::string name, Json args, std::string view = "ui") {
    command::testing::Answers answers;
    table_.dispatch(command::CommandCall{std::move(view), std::move(name), std::move(args), answers.responder()},
                    command::testing::inline_runner());
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    return answers.only();
  }

  static Json draft() {
    return {{"name", "测序"}, {"host", "10.0.0.5"}, {"port", 22}, {"username", "lin"}, {"auth", "password"},
            {"password", "pw-in-draft"}};
  }

  std::string hosts_text() const {
    return ::zelqa::testing::read_text(session_->paths.root / "ssh" / "hosts.json");
  }

  ::zelqa::testing::TempDir temp_;
  std::shared_ptr<app::AccountSession> session_ = std::make_shared<app::AccountSession>();
  os::MemoryCredentialStore store_;
  std::shared_ptr<Servers> servers_ =
      std::make_shared<Servers>(ServersSetup{.home = temp_ / "account", .store = &store_});
  command::CommandTable table_;
};

// The view's walk through the commands: save, trust, select, list; each
// answers the whole list as `Host` objects in key order, without secrets.
TEST_F(ServerCommandsTest, AnswersTheWholeList) {
  EXPECT_THAT(call("ssh_hosts_list", Json::object()), HoldsValue(nlohmann::ordered_json::array()));
  const auto saved = call("ssh_hosts_save", {{"draft", draft()}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_EQ(saved->size(), 1u);
  const std::string id = (*saved)[0]["id"];
  EXPECT_EQ(saved->dump(), R"([{"id":")" + id +
                               R"(","name":"测序","host":"10.0.0.5","port":22,"username":"lin","workerNodeId":null,)"
                               R"("auth":"password","selected":false,"fingerprint":null,"hostKey":null}])");

  EXPECT_THAT(call("ssh_hosts_select", {{"id", id}, {"selected", true}}),
              FailsWith(Eq("请先测试连接并确认主机指纹")));
  ASSERT_TRUE(call("ssh_hosts_trust", {{"id", id}, {"hostKey", kHostKey}, {"fingerprint", "SHA256:x"}}));
  const auto selected = call("ssh_hosts_select", {{"id", id}, {"selected", true}});
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ((*selected)[0]["selected"], true);
  EXPECT_EQ((*selected)[0]["hostKey"], kHostKey);
  EXPECT_THAT(call("ssh_hosts_list", Json::object()), HoldsValue(*selected));
  EXPECT_THAT(selected->dump(), ::testing::Not(HasSubstr("pw-in-draft")));

  EXPECT_THAT(call("ssh_hosts_remove", {{"id", id}}), HoldsValue(nlohmann::ordered_json::array()));
  EXPECT_EQ(store_.size(), 0u);
}

// Arguments that do not decode get the bridge's argument error before any
// check of the registry: a port outside 0..65535, a missing key, a wrong type.
TEST_F(ServerCommandsTest, ArgumentErrors) {
  struct Case {
    std::string name;
    std::string command;
    Json args;
    std::string key;
  };
  Json port_out_of_range = draft();
  port_out_of_range["port"] = 65536;
  Json negative_port = draft();
  negative_port["port"] = -1;
  Json no_auth = draft();
  no_auth.erase("auth");
  const std::vector<Case> cases = {
      {"port 65536", "ssh_hosts_save", {{"draft", port_out_of_range}}, "draft"},
      {"port -1", "ssh_hosts_save", {{"draft", negative_port}}, "draft"},
      {"draft without auth", "ssh_hosts_save", {{"draft", no_auth}}, "draft"},
      {"selected as text", "ssh_hosts_select", {{"id", "a"}, {"selected", "yes"}}, "selected"},
      {"trust without fingerprint", "ssh_hosts_trust", {{"id", "a"}, {"hostKey", kHostKey}}, "fingerprint"},
      {"probe as text", "ssh_hosts_test", {{"id", "a"}, {"probe", "yes"}}, "probe"},
      {"test without probe", "ssh_hosts_test", {{"id", "a"}}, "probe"},
      {"listing without body", "ssh_hosts_files", {{"id", "a"}}, "body"},
      {"listing with a numeric id", "ssh_hosts_files", {{"id", 5}, {"body", Json::object()}}, "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(call(c.command, c.args),
                FailsWith(HasSubstr("invalid args `" + c.key + "` for command `" + c.command + "`")));
  }
  EXPECT_FALSE(std::filesystem::exists(session_->paths.root / "ssh"));
  EXPECT_EQ(store_.size(), 0u);
}

// A view other than "ui" (the agent's page "dsh") gets the fixed text from
// every command that changes the list, and nothing changes; it may still
// read the list.
TEST_F(ServerCommandsTest, OnlyTheServerViewChangesTheList) {
  const auto saved = call("ssh_hosts_save", {{"draft", draft()}});
  ASSERT_TRUE(saved.has_value());
  const std::string id = (*saved)[0]["id"];
  const std::string file = hosts_text();
  const auto entries = store_.entries(kSshSecretService);

  Json edit = draft();
  edit["id"] = id;
  edit["password"] = "changed";
  const std::vector<std::pair<std::string, Json>> calls = {
      {"ssh_hosts_save", {{"draft", draft()}}},
      {"ssh_hosts_save", {{"draft", edit}}},
      {"ssh_hosts_trust", {{"id", id}, {"hostKey", kHostKey}, {"fingerprint", "SHA256:x"}}},
      {"ssh_hosts_select", {{"id", id}, {"selected", false}}},
      {"ssh_hosts_remove", {{"id", id}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(name, args, "dsh"), FailsWith(Eq("仅服务器管理界面可修改服务器")));
  }
  EXPECT_EQ(hosts_text(), file);
  EXPECT_EQ(store_.entries(kSshSecretService), entries);
  EXPECT_THAT(call("ssh_hosts_list", Json::object(), "dsh"), HoldsValue(*saved));
}

// The binding command (which the gate refuses for every account) clears
// without asking the platform and answers the platform's signed-out text
// when a node is named.
TEST_F(ServerCommandsTest, BindBody) {
  const auto saved = call("ssh_hosts_save", {{"draft", draft()}});
  ASSERT_TRUE(saved.has_value());
  const std::string id = (*saved)[0]["id"];
  EXPECT_THAT(call("ssh_hosts_bind", {{"id", id}, {"nodeId", "n1"}}), FailsWith(Eq("请先登录平台")));
  EXPECT_THAT(call("ssh_hosts_bind", {{"id", id}, {"nodeId", nullptr}}), HoldsValue(*saved));
  EXPECT_THAT(call("ssh_hosts_bind", {{"id", id}}), HoldsValue(*saved));
}

}  // namespace
}  // namespace zelqa::remote::connection
