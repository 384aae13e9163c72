// A pooled "execute" of `true` on a warm lane (the SSH client script in its
// persistent mode, run by the program's Node) against OpenSSH's own client
// running `ssh ... true`, once through a ControlMaster connection and once
// plainly, in the same run, with the same account and key, against the sshd
// peer on the loopback. Also the same "execute" as an audited request: the
// server list read, the secret read from a real Secret Service (a private
// gnome-keyring), three lines written to the server command log, on the same
// warm lane. Figures: the median of many calls of each, in alternating
// rounds, and the ratios to the multiplexed ssh.
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup, or
// `node tests/ssh/accounts.mjs setup build/tests/ssh/accounts`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "call_timing.h"
#include "os/process.h"
#include "os/secret_service_store.h"
#include "peers/keyring_session.h"
#include "peers/sshd_peer.h"
#include "quiet_run.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_request.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_runtime.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

using namespace zelqa;
using bench::median;
using bench::run_quiet;
using bench::time_calls;
using nlohmann::json;

constexpr int kRounds = 5;
constexpr int kPooledPerRound = 40;
constexpr int kAuditedPerRound = 40;
constexpr int kMuxPerRound = 40;
constexpr int kPlainPerRound = 10;

}  // namespace

int main() {
  const std::string facts_path = zelqa::testing::ssh_test_facts_path();
  const json facts = zelqa::testing::ssh_test_facts();
  if (!facts.is_object()) {
    std::fprintf(stderr, "no accounts in %s: run the ssh.accounts.setup test first\n", facts_path.c_str());
    return 1;
  }
  const json account = facts["accounts"][0];
  const std::string user = account["user"];
  const std::string key_path = facts["keys"]["plain"]["private"];

  auto started = zelqa::testing::SshdPeer::start({.users = {user}});
  if (!started) {
    std::fprintf(stderr, "sshd peer: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto& peer = **started;
  const std::string port = std::to_string(peer.port());

  zelqa::testing::TempDir folder;
  const auto known_hosts = folder / "known_hosts";
  zelqa::testing::write_text(known_hosts, "[127.0.0.1]:" + port + " " + peer.host_keys().at(0) + "\n");
  const std::vector<std::string> ssh_common = {
      "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes",
      "-o", "UserKnownHostsFile=" + known_hosts.string(), "-i", key_path, "-p", port};
  const std::string control_path = (folder / "master").string();
  auto mux = ssh_common;
  mux.insert(mux.end(), {"-o", "ControlMaster=auto", "-o", "ControlPath=" + control_path, "-o", "ControlPersist=300",
                         user + "@127.0.0.1", "true"});
  auto plain = ssh_common;
  plain.insert(plain.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none", user + "@127.0.0.1", "true"});

  const std::filesystem::path node = ZELQA_SSH_NODE;
  const std::filesystem::path client = ZELQA_SSH_CLIENT;
  const json request = {{"command", "true"},
                        {"controlLane", false},
                        {"host", peer.host()},
                        {"hostKey", peer.host_keys().at(0)},
                        {"operation", "execute"},
                        {"passphrase", ""},
                        {"password", nullptr},
                        {"port", peer.port()},
                        {"privateKey", zelqa::testing::read_text(key_path)},
                        {"timeoutSeconds", 20},
                        {"username", user}};
  // The audited road: the server registered under an account home, its key in
  // a real Secret Service, the log written.
  auto keyring = zelqa::testing::KeyringSession::start();
  if (!keyring) {
    std::fprintf(stderr, "keyring: %s\n", keyring.error().message.c_str());
    return 1;
  }
  const auto store = os::make_secret_service_store();
  const auto home = folder / "account";
  const records::Host host{.id = "bench", .name = "bench", .host = peer.host(), .port = peer.port(),
                           .username = user, .worker_node_id = std::nullopt, .auth = "key", .selected = true,
                           .fingerprint = std::nullopt, .host_key = peer.host_keys().at(0)};
  if (!remote::connection::save_ssh_hosts(home, std::vector{host}) ||
      !remote::connection::store_ssh_secret(
          *store, host.id,
          {.password = "", .private_key = zelqa::testing::read_text(key_path), .passphrase = ""})) {
    std::fprintf(stderr, "cannot register the server\n");
    return 1;
  }
  remote::connection::Servers servers(
      {.home = home, .node = node, .script = client, .store = store.get()});
  const auto pooled_call = [&] {
    auto reply = servers.runtime_call(request);
    if (!reply) std::fprintf(stderr, "pooled execute: %s\n", reply.error().message.c_str());
    return reply && (*reply)["exitCode"] == 0;
  };
  const auto audited_call = [&] {
    auto reply = remote::connection::ssh_server_request(
        servers, {.server_id = host.id,
                  .operation = "execute",
                  .command = "true",
                  .actor = remote::connection::RequestActor::model,
                  .timeout_seconds = 20});
    if (!reply) std::fprintf(stderr, "audited execute: %s\n", reply.error().message.c_str());
    return reply && (*reply)["exitCode"] == 0 && !reply->contains("auditWarning");
  };

  // Warm both: the lane's process and sign-in, and the master connection.
  std::vector<double> ignored;
  if (!time_calls(3, ignored, pooled_call) || !time_calls(3, ignored, audited_call) ||
      !time_calls(3, ignored, [&] { return run_quiet(mux); })) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }

  std::vector<double> pooled, audited, multiplexed, direct;
  for (int round = 0; round < kRounds; ++round) {
    if (!time_calls(kPooledPerRound, pooled, pooled_call) || !time_calls(kAuditedPerRound, audited, audited_call) ||
        !time_calls(kMuxPerRound, multiplexed, [&] { return run_quiet(mux); }) ||
        !time_calls(kPlainPerRound, direct, [&] { return run_quiet(plain); })) {
      std::fprintf(stderr, "a call failed\n");
      return 1;
    }
  }
  auto stop = ssh_common;
  stop.insert(stop.end(), {"-o", "ControlPath=" + control_path, "-O", "exit", user + "@127.0.0.1"});
  (void)run_quiet(stop);

  const double p = median(pooled), a = median(audited), m = median(multiplexed), d = median(direct);
  std::printf("pooled execute of true on a warm lane: median %.2f ms (%zu calls)\n", p, pooled.size());
  std::printf("audited execute of true, same lane:    median %.2f ms (%zu calls)\n", a, audited.size());
  std::printf("ssh ... true through a ControlMaster:   median %.2f ms (%zu calls)\n", m, multiplexed.size());
  std::printf("plain ssh ... true:                     median %.2f ms (%zu calls)\n", d, direct.size());
  std::printf("pooled / multiplexed ssh: %.2f (target at most 1.5)\n", p / m);
  std::printf("pooled / plain ssh:       %.2f\n", p / d);
  std::printf("audited / multiplexed ssh: %.2f\n", a / m);
  std::printf("audited / pooled:          %.2f\n", a / p);
  return 0;
}
