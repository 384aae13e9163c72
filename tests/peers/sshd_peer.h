// A real OpenSSH server for the SSH tests: /usr/sbin/sshd in the foreground
// on 127.0.0.1 and a free high port, with host keys made for it in a
// temporary folder, a minimal configuration (password and key sign-in for the
// named accounts only, no root, the built-in SFTP server) and its log in that
// folder. It runs in a kill-on-close job, so it and every session it started
// (also what a session left running in a session of its own) end with the
// peer, also when the test process dies.
//
// sshd must run as root (the tests do); the accounts come from the tests'
// set-up fixture (tests/ssh/accounts.mjs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "records/ssh_host.h"
#include "testing/temp_dir.h"

namespace zelqa::testing {

struct SshdPeerOptions {
  // The only accounts that may sign in.
  std::vector<std::string> users;
  // Also an RSA host key beside the ed25519 one.
  bool rsa_host_key = false;
  // Variables every session starts with, "NAME=VALUE" (sshd's SetEnv).
  std::vector<std::string> session_environment;
};

// The session variables that let the accounts reach the one-machine Slurm
// cluster of the tests' fixture (tests/remote/slurm/cluster.py), read from
// the facts file that ZELQA_SLURM_FACTS names; the failure is the reason a
// test that needs the cluster skips.
base::Result<std::vector<std::string>> slurm_cluster_environment();

// Where the set-up fixture writes the accounts' facts ("accounts": user,
// password, home; "keys": the key files and passphrases).
std::string ssh_test_facts_path();
// Those facts; not an object when the fixture has not run.
nlohmann::json ssh_test_facts();

// The key of this machine under which a server's runner keeps its root
// ("~/zelqa/.servers/<key>"): the first 16 hex digits of the SHA-256 of the
// machine id, ":" and the host name.
std::string runner_server_key();

// Removes what a test left in a fixture account's home on the server: the
// durable executions of the scope `scope` and every entry whose name begins
// with `tag`. Errors are ignored.
void remove_remote_leftovers(const std::filesystem::path& remote_home, const std::string& scope,
                             const std::string& tag);

// Gives the fixture account `user` (home `home`) the program's own runtime as
// its setup would leave it, with the micromamba stand-in of tests/peers as
// its manager: "~/zelqa/.runtime/micromamba" and the environment it made in
// "~/zelqa/.runtime/env". The build's installer would fetch the real
// micromamba from the internet; with this in place it is never run.
base::Result<void> seed_micromamba_runtime(const std::filesystem::path& home,
                                           const std::string& user);

class SshdPeer {
 public:
  // Makes the keys and the configuration and starts sshd; answers once it
  // accepts connections.
  static base::Result<std::unique_ptr<SshdPeer>> start(SshdPeerOptions options);
  ~SshdPeer();

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // "<type> <base64>" of each host key: "ssh-ed25519", and "ssh-rsa" when asked for.
  const std::vector<std::string>& host_keys() const { return host_keys_; }
  // This peer as the user registers it: `username` signs in by password, the
  // server is selected for the agent and its first host key is trusted.
  records::Host registered_host(std::string id, std::string name, std::string username) const;
  const std::filesystem::path& log_path() const { return log_; }
  // How many sign-ins sshd has accepted so far.
  int accepted_sign_ins() const;

  // Ends sshd and every session it serves, then starts it again with the
  // same keys on the same port.
  base::Result<void> restart();
  // Ends sshd and every session it serves.
  void stop();

 private:
  SshdPeer() = default;
  base::Result<void> launch();

  TempDir folder_;
  std::filesystem::path config_;
  std::filesystem::path log_;
  std::uint16_t port_ = 0;
  std::vector<std::string> host_keys_;
  std::optional<os::Child> sshd_;
  std::optional<os::KillOnCloseJob> job_;
};

// Covers the cluster programs the runner looks for with /dev/null in a mount
// namespace of the calling thread, which an sshd started afterwards and its
// sessions inherit: the peer then stands for a server without a scheduler,
// whatever this machine has installed.
base::Result<void> hide_cluster_programs();

}  // namespace zelqa::testing
