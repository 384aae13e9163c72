// The sshd peer as a program of its own, for the Node tests of the SSH client
// script and for trying it by hand:
//
//   sshd_peer [--facts FILE] [--rsa] [--slurm-cluster]
//
// FILE is the accounts' facts that tests/ssh/accounts.mjs wrote (by default
// the one in the build tree). With --slurm-cluster the sessions reach the
// one-machine Slurm cluster of the fixture that ZELQA_SLURM_FACTS names, and
// when it is not there the peer prints {"skip": reason} and ends. The peer
// prints one JSON line: its address, its host keys, the log's path and the
// accounts with their passwords. Then it
// reads commands, one a line: "restart" ends sshd with all its sessions and
// starts it again on the same port (answering {"restarted":true} or
// {"error":…}). At the end of its input, or on SIGINT or SIGTERM, it ends
// sshd and removes its folder.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peers/sshd_peer.h"
#include "testing/files.h"
#include "testing/run_process.h"

namespace {

void ignore(int) {}

int usage() {
  std::fputs("usage: sshd_peer [--facts FILE] [--rsa] [--slurm-cluster]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string facts_path = zelqa::testing::ssh_test_facts_path();
  zelqa::testing::SshdPeerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rsa") {
      options.rsa_host_key = true;
    } else if (arg == "--slurm-cluster") {
      auto environment = zelqa::testing::slurm_cluster_environment();
      if (!environment) {
        std::cout << nlohmann::json{{"skip", environment.error().message}}.dump() << std::endl;
        return 0;
      }
      options.session_environment = std::move(*environment);
    } else if (arg == "--facts" && i + 1 < argc) {
      facts_path = argv[++i];
    } else {
      return usage();
    }
  }

  const auto facts = nlohmann::json::parse(zelqa::testing::read_text(facts_path), nullptr, false);
  if (!facts.is_object() || !facts.contains("accounts") || !facts["accounts"].is_array()) {
    std::cerr << "sshd_peer: no accounts in " << facts_path
              << " (run: node tests/ssh/accounts.mjs setup " << zelqa::testing::test_bin_dir() << "/ssh/accounts)\n";
    return 1;
  }
  nlohmann::json accounts = nlohmann::json::array();
  for (const auto& account : facts["accounts"]) {
    options.users.push_back(account.value("user", ""));
    accounts.push_back({{"password", account.value("password", "")}, {"user", account.value("user", "")}});
  }

  // A stop signal interrupts the read below (no SA_RESTART), which ends the
  // peer as the end of its input does.
  struct sigaction action {};
  action.sa_handler = ignore;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto peer = zelqa::testing::SshdPeer::start(options);
  if (!peer) {
    std::cerr << "sshd_peer: " << peer.error().message << "\n";
    return 1;
  }
  const nlohmann::json ready = {{"accounts", accounts},
                                {"host", (*peer)->host()},
                                {"hostKeys", (*peer)->host_keys()},
                                {"log", (*peer)->log_path().string()},
                                {"port", (*peer)->port()}};
  std::cout << ready.dump() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "restart") {
      auto restarted = (*peer)->restart();
      std::cout << (restarted ? nlohmann::json{{"restarted", true}}
                              : nlohmann::json{{"error", restarted.error().message}})
                       .dump()
                << std::endl;
    }
  }
  return 0;
}
