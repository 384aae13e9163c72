// The resource metrics end to end: `ssh_hosts_metrics` through the command
// table, the server's secret in a real Secret Service, and the installed SSH
// client script, run by the program's Node, against a real sshd on the
// loopback signing in to the second account of the SSH tests' fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "command/command_test_support.h"
#include "os/secret_service_store.h"
#include "peers/keyring_suite.h"
#include "peers/sshd_peer.h"
#include "platform/scheduling_nodes.h"
#include "remote/compute/server_metrics.h"
#include "remote/connection/server_commands.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;

class MetricsThroughSsh : public testing::KeyringSuite {
 protected:
  void SetUp() override {
    facts_ = testing::ssh_test_facts();
    ASSERT_TRUE(facts_.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts_["accounts"][1];
    fs::remove_all(program_folder());
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);

    session_->paths.root = temp_ / "account";
    servers_ =
        std::make_shared<connection::Servers>(connection::ServersSetup{.home = session_->paths.root,
                                                                       .node = ZELQA_SSH_NODE,
                                                                       .script = ZELQA_SSH_CLIENT,
                                                                       .store = store_.get()});
    register_metrics_commands(table_, {.servers = servers_, .session = session_});
    connection::register_commands(table_, {.servers = servers_, .session = session_});

    // A saved server whose host key the user confirmed, not selected.
    const auto saved = call("ssh_hosts_save", {{"draft",
                                                {{"name", "资源服务器"},
                                                 {"host", peer_->host()},
                                                 {"port", peer_->port()},
                                                 {"username", account_["user"]},
                                                 {"auth", "password"},
                                                 {"password", account_["password"]}}}});
    ASSERT_TRUE(saved.has_value()) << saved.error().message;
    id_ = saved->back()["id"];
    const auto probed = call("ssh_hosts_test", {{"id", id_}, {"probe", true}});
    ASSERT_TRUE(probed.has_value()) << probed.error().message;
    ASSERT_TRUE(call("ssh_hosts_trust",
                     {{"id", id_}, {"hostKey", (*probed)["hostKey"]}, {"fingerprint", (*probed)["fingerprint"]}}));
  }

  void TearDown() override { fs::remove_all(program_folder()); }

  // The program's folder in the account's real home.
  fs::path program_folder() const { return fs::path(account_["home"].get<std::string>()) / "zelqa"; }

  command::CommandAnswer call(std::string name, json args) {
    command::testing::Answers answers;
    table_.dispatch(command::CommandCall{"ui", std::move(name), std::move(args), answers.responder()},
                    command::testing::inline_runner());
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    return answers.only();
  }

  base::Result<json> metrics(const std::string& id, bool require_selection) {
    return ssh_server_metrics(*servers_, id, require_selection);
  }

  std::vector<json> log_lines() const {
    std::vector<json> lines;
    std::string line;
    for (char c : testing::read_text(session_->paths.root / "logs" / "server-commands.jsonl")) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      lines.push_back(json::parse(line, nullptr, false));
      line.clear();
    }
    return lines;
  }


  json facts_;
  json account_;
  std::string id_;
  std::unique_ptr<testing::SshdPeer> peer_;
  testing::TempDir temp_;
  std::shared_ptr<app::AccountSession> session_ = std::make_shared<app::AccountSession>();
  std::shared_ptr<connection::Servers> servers_;
  command::CommandTable table_;
};


// The command answers the snapshot of an unselected server (this machine,
// through sshd), and the request is in the server command log as the
// application's "execute" of the metrics command.
TEST_F(MetricsThroughSsh, UnselectedServerAnswersASnapshot) {
  const auto before = log_lines().size();
  const auto snapshot = call("ssh_hosts_metrics", {{"id", id_}});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_EQ((*snapshot)["hostname"].get<std::string>() + "\n", testing::run_process({"hostname"}).stdout_text);
  EXPECT_TRUE((*snapshot)["memoryTotal"].is_number_integer());
  EXPECT_TRUE((*snapshot)["disks"].is_array());
  EXPECT_FALSE(fs::exists(program_folder())) << "the query installed something";

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), before + 3);
  const json& requested = lines[before];
  EXPECT_EQ(requested["event"], "requested");
  EXPECT_EQ(requested["serverId"], id_);
  EXPECT_EQ(requested["operation"], "execute");
  EXPECT_EQ(requested["actor"], "application");
  EXPECT_EQ(requested["timeoutSeconds"], 20);
  EXPECT_EQ(requested["commandSha256"], base::sha256_hex(metrics_command_text()));
  EXPECT_EQ(lines[before + 1]["event"], "executing");
  EXPECT_EQ(lines[before + 2]["event"], "finished");
  EXPECT_EQ(lines[before + 2]["exitCode"], 0);
  EXPECT_EQ(lines[before + 2]["requestId"], requested["requestId"]);
}

// With the selection required, an unselected or unknown server is refused
// before any request; once selected the snapshot comes back.
TEST_F(MetricsThroughSsh, SelectionRequiredRefusesUnselectedServers) {
  const auto before = log_lines().size();
  for (const std::string& id : {id_, std::string("no-such-server")}) {
    SCOPED_TRACE(id);
    EXPECT_THAT(metrics(id, /*require_selection=*/true), FailsWith(Eq("该服务器未被用户选择，禁止连接")));
  }
  EXPECT_EQ(log_lines().size(), before);
  EXPECT_EQ(peer_->accepted_sign_ins(), 0);  // a probe does not sign in

  ASSERT_TRUE(call("ssh_hosts_select", {{"id", id_}, {"selected", true}}));
  const auto snapshot = metrics(id_, /*require_selection=*/true);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_TRUE((*snapshot)["hostname"].is_string());
}

// An interpreter in the private environment wins the search; one whose probe
// fails gives the Python text, one that prints no JSON the invalid-data text.
TEST_F(MetricsThroughSsh, ProbeFailures) {
  struct Case {
    const char* name;
    std::string program;  // run for the probe; the version check passes
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the probe fails", "echo 'Traceback: broken' >&2\nexit 1\n", kMetricsFailedText},
      {"the probe dies by a signal", "kill -9 $$\n", kMetricsFailedText},
      {"the probe prints no JSON", "echo 'not json'\n", kMetricsInvalidText},
      {"the probe prints JSON and more", "echo '{\"hostname\":\"x\"} trailing'\n", kMetricsInvalidText},
  };
  const fs::path python = program_folder() / ".runtime/env/bin/python3";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(python, "#!/bin/sh\nif [ \"$1\" = -c ]; then exit 0; fi\n" + c.program);
    fs::permissions(python, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_THAT(call("ssh_hosts_metrics", {{"id", id_}}), FailsWith(Eq(c.error)));
  }
  EXPECT_EQ(log_lines().back()["event"], "finished");
}

}  // namespace
}  // namespace zelqa::remote::compute
