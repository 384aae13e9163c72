// One account's servers for the benchmarks that reach the sshd peer: the
// peer signing in to an account of the SSH tests' fixture (the CTest fixture
// ssh.accounts.setup, which scripts/run-benchmarks runs around them, or
// `node tests/ssh/accounts.mjs setup build/tests/ssh/accounts`), that server
// registered under a fresh account home with its password in a memory store,
// and the `Servers` over them.
#pragma once

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "testing/temp_dir.h"

namespace zelqa::bench {

struct PeerServers {
  nlohmann::json account;
  std::unique_ptr<testing::SshdPeer> peer;
  testing::TempDir folder;
  os::MemoryCredentialStore store;
  records::Host host;
  std::unique_ptr<remote::connection::Servers> servers;
};

// The servers of account `index` as server "bench", its sessions given
// `session_environment`; nullptr after printing why not.
inline std::unique_ptr<PeerServers> start_peer_servers(
    int index, std::vector<std::string> session_environment = {}) {
  auto made = std::make_unique<PeerServers>();
  const nlohmann::json facts = testing::ssh_test_facts();
  if (!facts.is_object()) {
    std::fprintf(stderr, "no accounts in %s: run the ssh.accounts.setup test first\n",
                 testing::ssh_test_facts_path().c_str());
    return nullptr;
  }
  made->account = facts["accounts"][index];
  auto started = testing::SshdPeer::start({.users = {made->account["user"].get<std::string>()},
                                           .session_environment = std::move(session_environment)});
  if (!started) {
    std::fprintf(stderr, "sshd peer: %s\n", started.error().message.c_str());
    return nullptr;
  }
  made->peer = std::move(*started);
  const auto home = made->folder / "account";
  made->host = made->peer->registered_host("bench", "bench", made->account["user"]);
  if (!remote::connection::save_ssh_hosts(home, std::vector{made->host}) ||
      !remote::connection::store_ssh_secret(
          made->store, made->host.id,
          {.password = made->account["password"], .private_key = "", .passphrase = ""})) {
    std::fprintf(stderr, "cannot register the server\n");
    return nullptr;
  }
  // A fixed account reference, as a signed-in account has one for the runner.
  made->servers = std::make_unique<remote::connection::Servers>(remote::connection::ServersSetup{
      .home = home,
      .node = ZELQA_SSH_NODE,
      .script = ZELQA_SSH_CLIENT,
      .store = &made->store,
      .account_refs = [] {
        return base::Result<account::HubAccountRefs>(
            account::HubAccountRefs{.account_ref = std::string(64, 'b'), .session_epoch = "e"});
      }});
  return made;
}

}  // namespace zelqa::bench
