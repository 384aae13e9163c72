// A 256 MiB copy from one account of the sshd peer to the other by the relay
// (the installed relay.cjs, run by the program's Node on the one-call road
// that transfers take, each file checked by SHA-256 at the end) against
// OpenSSH's `scp -3` between the same two accounts and against
// `ssh a cat | ssh b 'cat >'`, in the same run, alternating, with the same
// key. Figures: the median MiB/s of each and the ratios of the relay to both.
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup, or
// `node tests/ssh/accounts.mjs setup build/tests/ssh/accounts`); runs as root,
// as those tests do, to lay the source file into the first account's home.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/random.h"
#include "base/sha256.h"
#include "call_timing.h"
#include "os/process.h"
#include "peers/sshd_peer.h"
#include "quiet_run.h"
#include "remote/connection/ssh_runtime.h"
#include "remote/connection/ssh_runtime_pool.h"
#include "remote/transfers/transfers.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace {

using namespace zelqa;
using bench::median;
using bench::run_quiet;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::uint64_t kBytes = 256ull * 1024 * 1024;
constexpr int kRounds = 3;

bool chown_to(const fs::path& path, const fs::path& home) {
  struct stat owner {};
  return ::stat(home.c_str(), &owner) == 0 &&
         ::chown(path.c_str(), owner.st_uid, owner.st_gid) == 0;
}

// Seconds that `work` took, or a negative number when it failed.
template <class F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  if (!work()) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const json facts = zelqa::testing::ssh_test_facts();
  if (!facts.is_object()) {
    std::fprintf(stderr, "no accounts: run the ssh.accounts.setup test first\n");
    return 1;
  }
  const json from = facts["accounts"][0];
  const json to = facts["accounts"][1];
  const std::string key_path = facts["keys"]["plain"]["private"];
  auto started = zelqa::testing::SshdPeer::start({.users = {from["user"], to["user"]}});
  if (!started) {
    std::fprintf(stderr, "sshd peer: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto& peer = **started;
  const std::string port = std::to_string(peer.port());
  zelqa::testing::TempDir folder;

  // The source: 256 MiB of random bytes in the first account's home.
  const fs::path from_home = from["home"].get<std::string>();
  const fs::path to_home = to["home"].get<std::string>();
  const fs::path source = from_home / "bench-transfer.bin";
  const fs::path received = to_home / "bench-transfer";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::uint64_t done = 0; done < kBytes; done += block.size()) {
      base::fill_random(block.data(), block.size());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string source_sha256 = base::sha256_hex(zelqa::testing::read_text(source));
  struct stat info {};
  ::stat(source.c_str(), &info);
  if (!chown_to(source, from_home)) {
    std::fprintf(stderr, "cannot hand the source to %s\n", from["user"].get<std::string>().c_str());
    return 1;
  }
  const auto fresh_destination = [&] {
    fs::remove_all(received);
    fs::create_directories(received);
    return chown_to(received, to_home);
  };
  const auto arrived_whole = [&] {
    return base::sha256_hex(zelqa::testing::read_text(received / "bench-transfer.bin")) ==
           source_sha256;
  };

  // The relay's request as a transfer sends it.
  const auto connection = [&](const json& account) {
    return json{{"host", peer.host()},        {"hostKey", peer.host_keys().at(0)},
                {"passphrase", ""},           {"password", nullptr},
                {"port", peer.port()},        {"privateKey", zelqa::testing::read_text(key_path)},
                {"username", account["user"]}};
  };
  const json files = json::array({{{"mtime", info.st_mtim.tv_sec},
                                   {"name", "bench-transfer.bin"},
                                   {"path", source.string()},
                                   {"size", kBytes}}});
  const json relay_request = {{"destination", received.string()},
                              {"files", files},
                              {"kind", "transfer"},
                              {"local", false},
                              {"progressFile", (folder / "progress.json").string()},
                              {"resume", true},
                              {"source", connection(from)},
                              {"target", connection(to)},
                              {"timeoutSeconds", remote::transfers::kRelayBudgetSeconds}};
  remote::connection::SshRuntimePool pool;
  const auto relay = [&] {
    auto reply = remote::connection::ssh_runtime_call(
        pool, remote::connection::RuntimePath::one_call, ZELQA_SSH_NODE,
        remote::transfers::relay_script_path(ZELQA_SSH_CLIENT), relay_request);
    if (!reply) std::fprintf(stderr, "relay: %s\n", reply.error().message.c_str());
    return reply && (*reply)["files"][0]["sha256"] == source_sha256;
  };

  const auto known_hosts = folder / "known_hosts";
  zelqa::testing::write_text(known_hosts,
                             "[127.0.0.1]:" + port + " " + peer.host_keys().at(0) + "\n");
  const std::vector<std::string> options = {"-F", "/dev/null",
                                            "-o", "BatchMode=yes",
                                            "-o", "IdentitiesOnly=yes",
                                            "-o", "StrictHostKeyChecking=yes",
                                            "-o", "UserKnownHostsFile=" + known_hosts.string(),
                                            "-i", key_path};
  std::vector<std::string> scp = {"scp", "-3", "-q", "-P", port};
  scp.insert(scp.end(), options.begin(), options.end());
  scp.insert(scp.end(), {from["user"].get<std::string>() + "@127.0.0.1:" + source.string(),
                         to["user"].get<std::string>() +
                             "@127.0.0.1:" + (received / "bench-transfer.bin").string()});
  std::string ssh = "ssh -p " + port;
  for (const auto& option : options) ssh += " '" + option + "'";
  const std::string pipe = ssh + " " + from["user"].get<std::string>() + "@127.0.0.1 'cat " +
                           source.string() + "' | " + ssh + " " + to["user"].get<std::string>() +
                           "@127.0.0.1 'cat > " + (received / "bench-transfer.bin").string() + "'";

  std::vector<double> relayed, copied, piped;
  for (int round = 0; round < kRounds; ++round) {
    const struct {
      std::vector<double>* into;
      std::function<bool()> work;
      const char* name;
    } runs[] = {{&relayed, relay, "relay"},
                {&copied, [&] { return run_quiet(scp); }, "scp -3"},
                {&piped,
                 [&] {
                   return run_quiet({"bash", "-c", pipe});
                 },
                 "ssh cat | ssh cat"}};
    for (const auto& run : runs) {
      if (!fresh_destination()) {
        std::fprintf(stderr, "cannot make the destination\n");
        return 1;
      }
      const double seconds = seconds_of(run.work);
      if (seconds < 0 || !arrived_whole()) {
        std::fprintf(stderr, "%s failed\n", run.name);
        return 1;
      }
      run.into->push_back(static_cast<double>(kBytes) / (1024.0 * 1024.0) / seconds);
    }
  }
  fs::remove_all(received);
  fs::remove(source);

  const double r = median(relayed), s = median(copied), p = median(piped);
  std::printf("relay, 256 MiB between the two accounts, verified: median %.1f MiB/s (%zu runs)\n",
              r, relayed.size());
  std::printf("scp -3 between the same accounts:                  median %.1f MiB/s\n", s);
  std::printf("ssh a cat | ssh b 'cat >':                          median %.1f MiB/s\n", p);
  std::printf("relay / scp -3: %.2f (target at least 0.8)\n", r / s);
  std::printf("relay / ssh cat pipe: %.2f\n", r / p);
  return 0;
}
