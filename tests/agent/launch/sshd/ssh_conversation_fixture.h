// What the conversations that reach the user's server share: the agent
// started as the desktop starts it, "lin" signed in at the test hub, and the
// sshd peer with the first account of the SSH tests' fixture registered as
// the selected server "srv", its password in the real Secret Service. What
// the conversations left in that account's home goes when the test ends.
// On the cluster the account is the second one, whose home the runner tests
// share: its sessions reach the one-machine Slurm cluster, its program folder
// is removed before and after, and it has the runtime with the micromamba
// stand-in.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "agent/rpc/dsh_method_call.h"
#include "base/base64.h"
#include "base/sha256.h"
#include "dsh_start_fixture.h"
#include "os/credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/execution/durable_execution.h"
#include "testing/files.h"

namespace zelqa::agent::testing {

inline constexpr char kSshServerId[] = "srv";

class SshConversationFixture : public DshStartFixture {
 protected:
  void SetUp() override {
    DshStartFixture::SetUp();
    if (HasFatalFailure()) return;
    const nlohmann::json facts = zelqa::testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    ssh_account_ = facts["accounts"][on_cluster() ? 1 : 0];
    remote_home_ = ssh_account_["home"].get<std::string>();
    std::vector<std::string> session_environment;
    if (on_cluster()) {
      auto cluster = zelqa::testing::slurm_cluster_environment();
      if (!cluster) GTEST_SKIP() << cluster.error().message;
      session_environment = std::move(*cluster);
      clean_home_ = true;
      ASSERT_NO_FATAL_FAILURE(clean_program_folder());
    }
    auto peer =
        zelqa::testing::SshdPeer::start({.users = {ssh_account_["user"].get<std::string>()},
                                         .session_environment = std::move(session_environment)});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    // The server as the user registers it in the desktop: in the account's
    // registry, its password in the credential store.
    const records::Host host = peer_->registered_host(kSshServerId, "peer", ssh_account_["user"]);
    ASSERT_TRUE(remote::connection::save_ssh_hosts(paths_.root, std::vector{host}));
    ASSERT_TRUE(remote::connection::store_ssh_secret(
        os::credential_store(), host.id,
        {.password = ssh_account_["password"], .private_key = "", .passphrase = ""}));
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    if (clean_home_) {
      std::error_code ignored;
      std::filesystem::remove_all(remote_home_ / "zelqa", ignored);
    }
    // The runs of this test's conversations, and the files its commands made.
    for (const std::string& session : sessions_)
      zelqa::testing::remove_remote_leftovers(
          remote_home_,
          remote::execution::execution_scope_dir(paths_.root,
                                                 {.server_id = kSshServerId, .session_id = session})
              .filename()
              .string(),
          tag());
    DshStartFixture::TearDown();
  }

  // Whether the account's sessions reach the one-machine Slurm cluster.
  virtual bool on_cluster() const { return false; }

  // The account's program folder as a fresh account has it: gone, but for
  // the runtime with the micromamba stand-in.
  void clean_program_folder() {
    std::filesystem::remove_all(remote_home_ / "zelqa");
    ASSERT_TRUE(zelqa::testing::seed_micromamba_runtime(remote_home_,
                                                        ssh_account_["user"].get<std::string>()));
  }

  // What names this test's files in the remote home.
  std::string tag() const { return base::sha256_hex(paths_.root.string()).substr(0, 12); }

  // The conversation as the page reads it; null when the agent did not answer.
  nlohmann::json messages(const std::string& url, const std::string& session) const {
    auto answer = rpc::dsh_method_call(url, "session.messages", {{"sessionId", session}});
    return answer ? nlohmann::json(*answer) : nlohmann::json();
  }

  // The user allows each call the page shows until the turn ends: false
  // when it never ended. `approved` holds the keys allowed, `snapshot` the
  // conversation last read.
  bool approve_until_turn_ends(const std::string& url, const std::string& session,
                               std::vector<std::string>& approved, nlohmann::json& snapshot) const {
    return zelqa::testing::eventually([&] {
      snapshot = messages(url, session);
      for (const auto& key : snapshot.value("approvals", nlohmann::json::array())) {
        if (std::ranges::find(approved, key.get<std::string>()) != approved.end()) continue;
        approved.push_back(key);
        EXPECT_TRUE(rpc::dsh_method_call(
            url, "session.approve", {{"sessionId", session}, {"key", key}, {"approved", true}}));
      }
      const auto records = snapshot.value("records", nlohmann::json::array());
      return !records.empty() && records.back().value("type", "") == "turn-end";
    });
  }

  // How many runner requests of `action` the server log shows being executed.
  int runner_requests_logged(const std::string& action) const {
    static const std::regex request("REQUEST = '([A-Za-z0-9+/=]+)'");
    std::ifstream log(paths_.root / "logs" / "server-commands.jsonl");
    int found = 0;
    for (std::string line; std::getline(log, line);) {
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("event", "") != "executing") continue;
      const std::string command = record.value("command", "");
      std::smatch match;
      if (!std::regex_search(command, match, request)) continue;
      const auto decoded = base::base64_decode(match[1].str());
      if (decoded && nlohmann::json::parse(*decoded, nullptr, false).value("action", "") == action)
        ++found;
    }
    return found;
  }

  nlohmann::json ssh_account_;
  std::unique_ptr<zelqa::testing::SshdPeer> peer_;
  std::filesystem::path remote_home_;
  bool clean_home_ = false;
  std::vector<std::string> sessions_;
};

}  // namespace zelqa::agent::testing
