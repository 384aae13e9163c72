// A signed-in account whose registry holds the sshd peer, as a program of its
// own, for the Node tests and the benchmark that drive "--ssh-mcp" with a
// client of their own:
//
//   ssh_tool_account [--facts FILE] [--account INDEX]
//
// It starts a private Secret Service, the test hub with "lin" signed in, and
// the sshd peer for the account INDEX (0, the first, by default) of FILE (the
// facts that tests/ssh/accounts.mjs wrote; by default the build tree's),
// registers the
// peer as the selected server "srv" (its password in the Secret Service) and
// prints one JSON line: the environment that a tool server of this account
// needs ("env": DBUS_SESSION_BUS_ADDRESS, ZELQA_ACCOUNT_HOME, KAVREL_HOME),
// the server's id and the account's home folder on the server. At the end of
// its input, or on SIGINT or SIGTERM, it stops everything and removes its
// folders.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "os/credential_store.h"
#include "os/environment.h"
#include "peers/signed_in_account.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "testing/files.h"

namespace {

void ignore(int) {}

int fail(const std::string& text) {
  std::cerr << "ssh_tool_account: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace testing = zelqa::testing;
  namespace remote = zelqa::remote;
  namespace os = zelqa::os;
  namespace peers = zelqa::peers;
  namespace records = zelqa::records;
  std::string facts_path = testing::ssh_test_facts_path();
  std::size_t index = 0;
  for (int at = 1; at < argc; at += 2) {
    const std::string_view option = argv[at];
    if (at + 1 < argc && option == "--facts") {
      facts_path = argv[at + 1];
    } else if (at + 1 < argc && option == "--account" && *argv[at + 1] != '\0' &&
               std::string_view(argv[at + 1]).size() < 4 &&
               std::string_view(argv[at + 1]).find_first_not_of("0123456789") ==
                   std::string_view::npos) {
      index = std::stoul(argv[at + 1]);
    } else {
      std::fputs("usage: ssh_tool_account [--facts FILE] [--account INDEX]\n", stderr);
      return 2;
    }
  }
  const auto facts = nlohmann::json::parse(testing::read_text(facts_path), nullptr, false);
  if (!facts.is_object() || !facts.contains("accounts") || !facts["accounts"].is_array() ||
      facts["accounts"].size() <= index)
    return fail("no account " + std::to_string(index) + " in " + facts_path);
  const auto& ssh_account = facts["accounts"][index];

  // A stop signal interrupts the read below (no SA_RESTART), which ends the
  // program as the end of its input does.
  struct sigaction action {};
  action.sa_handler = ignore;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  auto account = peers::SignedInAccount::start();
  if (!account) return fail(account.error().message);
  auto peer = testing::SshdPeer::start({.users = {ssh_account.value("user", "")}});
  if (!peer) return fail(peer.error().message);
  const auto& home = (*account)->profile();
  const records::Host host = (*peer)->registered_host("srv", "peer", ssh_account.value("user", ""));
  if (auto saved = remote::connection::save_ssh_hosts(home, std::vector{host}); !saved)
    return fail(saved.error().message);
  if (auto stored = remote::connection::store_ssh_secret(
          os::credential_store(), host.id,
          records::Secret{
              .password = ssh_account.value("password", ""), .private_key = "", .passphrase = ""});
      !stored)
    return fail(stored.error().message);

  const nlohmann::json ready = {
      {"env",
       {{"DBUS_SESSION_BUS_ADDRESS", os::get_env("DBUS_SESSION_BUS_ADDRESS").value_or("")},
        {"KAVREL_HOME", home.string()},
        {"ZELQA_ACCOUNT_HOME", (*account)->home().string()}}},
      {"remoteHome", ssh_account.value("home", "")},
      {"serverId", host.id}};
  std::cout << ready.dump() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*peer)->stop();
  return 0;
}
