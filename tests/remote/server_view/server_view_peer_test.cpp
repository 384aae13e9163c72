// The server view's walk end to end: its commands through the command table,
// the servers' secrets in a real Secret Service, and the installed SSH client
// script, run by the program's Node, against a real sshd on the loopback with
// the accounts of the SSH tests' set-up fixture.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "command/command_test_support.h"
#include "os/secret_service_store.h"
#include "peers/keyring_suite.h"
#include "peers/sshd_peer.h"
#include "platform/scheduling_nodes.h"
#include "remote/connection/server_commands.h"
#include "remote/connection/server_request.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

// The fingerprint that OpenSSH's own tool gives for a public key line.
std::string keygen_fingerprint(const testing::TempDir& folder, const std::string& key_line) {
  const auto file = folder / "host.pub";
  testing::write_text(file, key_line + "\n");
  const auto run = testing::run_process({"ssh-keygen", "-l", "-f", file.string()});
  std::istringstream words(run.stdout_text);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

class ServerViewTest : public testing::KeyringSuite {
 protected:
  void SetUp() override {
    facts_ = testing::ssh_test_facts();
    ASSERT_TRUE(facts_.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts_["accounts"][0];
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);

    session_->paths.root = temp_ / "account";
    servers_ = std::make_shared<Servers>(ServersSetup{.home = session_->paths.root,
                                                      .node = ZELQA_SSH_NODE,
                                                      .script = ZELQA_SSH_CLIENT,
                                                      .store = store_.get()});
    register_commands(table_, {.servers = servers_, .session = session_});
  }

  command::CommandAnswer call(std::string name, json args) {
    command::testing::Answers answers;
    table_.dispatch(command::CommandCall{"ui", std::move(name), std::move(args), answers.responder()},
                    command::testing::inline_runner());
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    return answers.only();
  }

  // Saves the server with the account's password or with the key under a
  // passphrase; answers its id.
  std::string save(const std::string& auth) {
    json draft = {{"name", "测序服务器"}, {"host", peer_->host()}, {"port", peer_->port()},
                  {"username", account_["user"]}, {"auth", auth}};
    if (auth == "password") {
      draft["password"] = account_["password"];
    } else {
      draft["privateKey"] = testing::read_text(facts_["keys"]["passphrase"]["private"].get<std::string>());
      draft["passphrase"] = facts_["keys"]["passphrase"]["passphrase"];
    }
    const auto saved = call("ssh_hosts_save", {{"draft", draft}});
    if (!saved) {
      ADD_FAILURE() << saved.error().message;
      return {};
    }
    return saved->back()["id"];
  }

  // Probes the server and confirms the host key it answered.
  json probe_and_trust(const std::string& id) {
    const auto probed = call("ssh_hosts_test", {{"id", id}, {"probe", true}});
    if (!probed) {
      ADD_FAILURE() << probed.error().message;
      return nullptr;
    }
    EXPECT_TRUE(call("ssh_hosts_trust",
                     {{"id", id}, {"hostKey", (*probed)["hostKey"]}, {"fingerprint", (*probed)["fingerprint"]}}));
    return *probed;
  }

  std::string log_text() const {
    return testing::read_text(session_->paths.root / "logs" / "server-commands.jsonl");
  }


  json facts_;
  json account_;
  std::unique_ptr<testing::SshdPeer> peer_;
  testing::TempDir temp_;
  std::shared_ptr<app::AccountSession> session_ = std::make_shared<app::AccountSession>();
  std::shared_ptr<Servers> servers_;
  command::CommandTable table_;
};


// Save, test before trust (refused), probe (the host key and the fingerprint
// that ssh-keygen gives), trust, test: with a password and with a key under
// a passphrase. No secret reaches the log.
TEST_F(ServerViewTest, SaveProbeTrustTest) {
  for (const std::string auth : {"password", "key"}) {
    SCOPED_TRACE(auth);
    const std::string id = save(auth);
    ASSERT_FALSE(id.empty());
    EXPECT_THAT(call("ssh_hosts_test", {{"id", id}, {"probe", false}}),
                FailsWith(Eq("请在服务器管理页面确认主机指纹")));

    const json probed = probe_and_trust(id);
    EXPECT_EQ(probed["hostKey"], peer_->host_keys().at(0));
    EXPECT_EQ(probed["fingerprint"], keygen_fingerprint(temp_, peer_->host_keys().at(0)));

    const auto tested = call("ssh_hosts_test", {{"id", id}, {"probe", false}});
    ASSERT_TRUE(tested.has_value()) << tested.error().message;
    EXPECT_EQ((*tested)["exitCode"], 0);
  }
  EXPECT_EQ(peer_->accepted_sign_ins(), 2);
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr(R"("event":"finished")"));
  EXPECT_THAT(log, Not(HasSubstr(account_["password"].get<std::string>())));
  EXPECT_THAT(log, Not(HasSubstr(facts_["keys"]["passphrase"]["passphrase"].get<std::string>())));
}

// The agent's request to a server the user has not selected is refused and
// sends nothing; the same request for the application runs.
TEST_F(ServerViewTest, ModelRequestToUnselectedServerSendsNothing) {
  const std::string id = save("password");
  ASSERT_FALSE(id.empty());
  probe_and_trust(id);
  const auto run = [&](RequestActor actor) {
    return ssh_server_request(*servers_, {.server_id = id,
                                          .operation = "execute",
                                          .command = "echo hello",
                                          .actor = actor,
                                          .timeout_seconds = 20});
  };
  EXPECT_THAT(run(RequestActor::model), FailsWith(Eq("该服务器未被用户选择，禁止连接")));
  EXPECT_EQ(peer_->accepted_sign_ins(), 0);
  const auto reply = run(RequestActor::application);
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  EXPECT_EQ((*reply)["stdout"], "hello\n");
  EXPECT_EQ(peer_->accepted_sign_ins(), 1);
}

// A listing needs a confirmed host key but no selection, and takes only its
// own body members; it writes nothing to the log.
TEST_F(ServerViewTest, Listing) {
  const std::string id = save("password");
  ASSERT_FALSE(id.empty());
  EXPECT_THAT(call("ssh_hosts_files", {{"id", id}, {"body", json::object()}}),
              FailsWith(Eq("请先确认服务器主机指纹")));
  probe_and_trust(id);
  const auto log_before = log_text();

  for (const json& body : {json{{"path", "~"}, {"sort", "name"}}, json(nullptr), json::array()}) {
    SCOPED_TRACE(body.dump());
    EXPECT_THAT(call("ssh_hosts_files", {{"id", id}, {"body", body}}), FailsWith(Eq("目录查询参数不正确")));
  }
  const auto listing = call("ssh_hosts_files", {{"id", id}, {"body", json::object()}});
  ASSERT_TRUE(listing.has_value()) << listing.error().message;
  EXPECT_EQ((*listing)["path"], account_["home"]);
  const auto page = call("ssh_hosts_files", {{"id", id}, {"body", {{"path", "~"}, {"limit", 100}, {"offset", 0},
                                                                    {"showHidden", true}}}});
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_THAT((*page)["files"].dump(), HasSubstr(R"("name":".ssh")"));
  EXPECT_EQ(log_text(), log_before);
}

}  // namespace
}  // namespace zelqa::remote::connection
