// The recovery of an interrupted "execute" tool call against a real durable
// execution: the call ran through `durable_execute` with recovery ids on the
// sshd peer (first account of the SSH tests' fixture) and was cut off while
// its command ran; recovery finds the call's receipt in the account folder
// and asks the server for the run's live state, without running anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/recovery/recovery_ssh_calls.h"
#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "recovery_fixture.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/account_server_calls.h"
#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_request.h"
#include "testing/files.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class RecoveryOfExecute : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  void SetUp() override {
    const json facts = zelqa::testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][0];
    auto peer = zelqa::testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    const records::Host host = peer_->registered_host("srv-1", "peer", account_["user"]);
    ASSERT_TRUE(remote::connection::save_ssh_hosts(paths_.root, std::vector{host}));
    ASSERT_TRUE(remote::connection::store_ssh_secret(
        store_, "srv-1", {.password = account_["password"], .private_key = "", .passphrase = ""}));
    servers_ = std::make_shared<remote::connection::Servers>(remote::connection::ServersSetup{
        .home = paths_.root, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_});
    remote_home_ = account_["home"].get<std::string>();
    go_ = remote_home_ / ("go-" + base::sha256_hex(paths_.root.string()).substr(0, 12));
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    std::error_code ignored;
    fs::remove(go_, ignored);
    if (servers_) {
      const remote::execution::ExecutionScope scope_of{.server_id = "srv-1",
                                                       .session_id = testing::kSession};
      fs::remove_all(remote_home_ / ".zelqa" / "ssh-executions" /
                         remote::execution::execution_scope(paths_.root.string(), scope_of),
                     ignored);
    }
  }

  json account_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<zelqa::testing::SshdPeer> peer_;
  std::shared_ptr<remote::connection::Servers> servers_;
  fs::path remote_home_;
  fs::path go_;
};

TEST_F(RecoveryOfExecute, InterruptedCallIsCheckedAgainstItsRun) {
  const std::string key(64, 'a');
  const std::string args_hash(64, 'b');
  const std::string command = "echo begin; echo run >> \"" + go_.string() +
                              ".runs\"; while [ ! -e \"" + go_.string() +
                              "\" ]; do sleep 0.05; done; echo end";
  // The call is cut off while the command runs (its wait ends at 1 s).
  const remote::execution::ExecuteCall call{
      .scope = {.server_id = "srv-1", .session_id = testing::kSession},
      .command = command,
      .wait_seconds = 1,
      .recovery = remote::execution::RecoveryIds{key, "call-1", args_hash}};
  const auto cut = remote::execution::durable_execute(*servers_, call, {});
  ASSERT_TRUE(cut && (*cut)["timedOut"] == true) << (cut ? cut->dump() : cut.error().message);

  auto services = this->services();
  services.servers = std::make_shared<remote::execution::AccountServerCalls>(servers_);
  const json tool = {{"name", "mcp__kavrel_ssh__execute"},
                     {"serverId", "srv-1"},
                     {"executionId", key},
                     {"recoveryKey", key},
                     {"callId", "call-1"},
                     {"argsHash", args_hash}};
  const json item = item_of_conversation();
  const auto running = recover_ssh_calls(services, paths_, item, tool);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->state, "running");
  EXPECT_THAT(running->summary, ::testing::StartsWith("running: exit=null; stdout: begin\n"));

  // A changed call id finds no binding it may use.
  EXPECT_EQ(
      recover_ssh_calls(services, paths_, item, testing::merged(tool, {{"callId", "call-2"}})),
      std::nullopt);

  zelqa::testing::write_text(go_, "");
  std::optional<SshCallState> complete;
  ASSERT_TRUE(zelqa::testing::eventually([&] {
    complete = recover_ssh_calls(services, paths_, item, tool);
    return complete && complete->state != "running";
  }));
  EXPECT_EQ(
      *complete,
      (SshCallState{"complete", "finished: exit=0; stdout: begin\nend\n; stderr: ", std::nullopt}));
  // Checking never ran the command again.
  EXPECT_EQ(zelqa::testing::read_text(go_.string() + ".runs"), "run\n");
  std::error_code ignored;
  fs::remove(go_.string() + ".runs", ignored);
}

}  // namespace
}  // namespace zelqa::agent::recovery
