// Copies from one account of the sshd peer to the other by the relay (the
// installed relay.cjs, run by the program's Node on the one-call road that
// transfers take, every file checked by SHA-256) against OpenSSH's
// `scp -3 -r` between the same two accounts, rsync over ssh (run on the
// source account, pushing to the target, as one copies between two servers
// with it), and, for the large file, `ssh a cat | ssh b 'cat >'`: one file
// of 1 GiB, 1,000 files of 4 KiB and 10,000 files of 1 KiB, each case's
// copies alternating in the same run, with the same key. Figures: each
// copy's median seconds, and the relay's speed against each peer (the
// peer's time over the relay's; at least 0.8 against scp -3 is the target,
// and at least 1.0 on the large file).
//
//   bench_transfer [--relay-before PATH] [--rounds N] [CASE...]
//
// --relay-before measures another relay script (one beside the installed
// client.cjs, such as an earlier version) as one more copy of each case;
// CASE is "1GiB", "1000x4KiB" or "10000x1KiB" (all by default).
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup, which
// scripts/run-benchmarks runs around it, or
// `node tests/ssh/accounts.mjs setup build/tests/ssh/accounts`); runs as
// root, as those tests do, to lay the source files into the first account's
// home.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/random.h"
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

struct Layout {
  const char* label;
  int files;
  std::uint64_t size;
};

// The large file is one; the small ones lie in ten folders, as results do.
constexpr Layout kLayouts[] = {{"1GiB", 1, 1024ull * 1024 * 1024},
                               {"1000x4KiB", 1000, 4096},
                               {"10000x1KiB", 10000, 1024}};

bool own(const fs::path& path, const fs::path& home) {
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

// The files of `layout` in `folder` (owned by the account of `home`), with
// random content; answers the manifest as the runner's export gives it.
json lay_out(const Layout& layout, const fs::path& folder, const fs::path& home) {
  fs::remove_all(folder);
  fs::create_directories(folder);
  own(folder, home);
  json files = json::array();
  std::string block(std::min<std::uint64_t>(layout.size, 1 << 20), '\0');
  for (int i = 0; i < layout.files; ++i) {
    char name[32];
    if (layout.files == 1)
      std::snprintf(name, sizeof name, "data.bin");
    else
      std::snprintf(name, sizeof name, "part-%d/file-%05d.bin", i % 10, i);
    const fs::path path = folder / name;
    if (!fs::exists(path.parent_path())) {
      fs::create_directories(path.parent_path());
      own(path.parent_path(), home);
    }
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      for (std::uint64_t done = 0; done < layout.size; done += block.size()) {
        base::fill_random(block.data(), block.size());
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    own(path, home);
    struct stat info {};
    ::stat(path.c_str(), &info);
    files.push_back(
        {{"mtime", info.st_mtim.tv_sec}, {"name", name}, {"path", path.string()}, {"size", layout.size}});
  }
  std::sort(files.begin(), files.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return files;
}

struct Copy {
  std::string name;
  std::function<bool()> run;
  std::vector<double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  std::string relay_before;
  int rounds = 3;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--relay-before") == 0 && i + 1 < argc)
      relay_before = argv[++i];
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      chosen.emplace_back(argv[i]);
  }

  const json facts = zelqa::testing::ssh_test_facts();
  if (!facts.is_object()) {
    std::fprintf(stderr, "no accounts: run the ssh.accounts.setup test first\n");
    return 1;
  }
  const json from = facts["accounts"][0];
  const json to = facts["accounts"][1];
  const std::string from_user = from["user"], to_user = to["user"];
  const std::string key_path = facts["keys"]["plain"]["private"];
  auto started = zelqa::testing::SshdPeer::start({.users = {from_user, to_user}});
  if (!started) {
    std::fprintf(stderr, "sshd peer: %s\n", started.error().message.c_str());
    return 1;
  }
  const auto& peer = **started;
  const std::string port = std::to_string(peer.port());
  zelqa::testing::TempDir folder;
  const fs::path from_home = from["home"].get<std::string>();
  const fs::path to_home = to["home"].get<std::string>();
  const fs::path source = from_home / "bench-transfer";
  const fs::path received = to_home / "bench-transfer";

  const std::string known_hosts_line = "[127.0.0.1]:" + port + " " + peer.host_keys().at(0) + "\n";
  const auto known_hosts = folder / "known_hosts";
  zelqa::testing::write_text(known_hosts, known_hosts_line);
  const auto ssh_options = [&](const fs::path& hosts, const fs::path& key) {
    return std::vector<std::string>{"-F", "/dev/null",
                                    "-o", "BatchMode=yes",
                                    "-o", "IdentitiesOnly=yes",
                                    "-o", "StrictHostKeyChecking=yes",
                                    "-o", "UserKnownHostsFile=" + hosts.string(),
                                    "-i", key.string()};
  };
  const auto options = ssh_options(known_hosts, key_path);
  std::string ssh = "ssh -p " + port;
  for (const auto& option : options) ssh += " '" + option + "'";

  // rsync runs on the source account and signs in to the target with the
  // same key, laid beside its known hosts in a folder of that account.
  const fs::path keys_there = from_home / "bench-transfer-keys";
  fs::remove_all(keys_there);
  fs::create_directories(keys_there);
  ::chmod(keys_there.c_str(), 0700);
  zelqa::testing::write_text(keys_there / "known_hosts", known_hosts_line);
  fs::copy_file(key_path, keys_there / "key", fs::copy_options::overwrite_existing);
  ::chmod((keys_there / "key").c_str(), 0600);
  for (const auto& path : {keys_there, keys_there / "known_hosts", keys_there / "key"})
    own(path, from_home);
  std::string rsync_ssh = "ssh -p " + port;
  for (const auto& option : ssh_options(keys_there / "known_hosts", keys_there / "key"))
    rsync_ssh += " " + option;

  // The relay's request as a transfer sends it.
  const auto connection = [&](const json& account) {
    return json{{"host", peer.host()},        {"hostKey", peer.host_keys().at(0)},
                {"passphrase", ""},           {"password", nullptr},
                {"port", peer.port()},        {"privateKey", zelqa::testing::read_text(key_path)},
                {"username", account["user"]}};
  };
  remote::connection::SshRuntimePool pool;
  const auto relay_with = [&](const fs::path& script, const json& files) {
    const json request = {{"destination", received.string()},
                          {"files", files},
                          {"kind", "transfer"},
                          {"local", false},
                          {"progressFile", (folder / "progress.json").string()},
                          {"resume", true},
                          {"source", connection(from)},
                          {"target", connection(to)},
                          {"timeoutSeconds", remote::transfers::kRelayBudgetSeconds}};
    auto reply = remote::connection::ssh_runtime_call(
        pool, remote::connection::RuntimePath::one_call, ZELQA_SSH_NODE, script, request);
    if (!reply) std::fprintf(stderr, "relay: %s\n", reply.error().message.c_str());
    else if (!(*reply)["files"].is_array()) std::fprintf(stderr, "relay: %s\n", reply->dump().c_str());
    return reply && (*reply)["files"].is_array() && (*reply)["files"].size() == files.size();
  };
  const fs::path relay_now = remote::transfers::relay_script_path(ZELQA_SSH_CLIENT);

  bool failed = false;
  std::vector<std::string> summary;
  for (const Layout& layout : kLayouts) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), layout.label) == chosen.end())
      continue;
    const json files = lay_out(layout, source, from_home);
    const bool one_file = layout.files == 1;
    // Each copy starts with the destination absent (scp and rsync make it)
    // or, for the relay, present and empty, as the receiving runner leaves it.
    const auto fresh = [&](bool made) {
      fs::remove_all(received);
      if (!made) return true;
      fs::create_directories(received);
      return own(received, to_home);
    };
    const std::string from_at = from_user + "@127.0.0.1:", to_at = to_user + "@127.0.0.1:";
    std::vector<Copy> copies;
    copies.push_back({"relay", [&] { return fresh(true) && relay_with(relay_now, files); }, {}});
    if (!relay_before.empty())
      copies.push_back(
          {"relay before", [&] { return fresh(true) && relay_with(relay_before, files); }, {}});
    std::vector<std::string> scp = {"scp", "-3", "-q", "-r", "-P", port};
    scp.insert(scp.end(), options.begin(), options.end());
    scp.insert(scp.end(), {from_at + source.string(), to_at + received.string()});
    copies.push_back({"scp -3 -r", [&, scp] { return fresh(false) && run_quiet(scp); }, {}});
    const std::string rsync = ssh + " " + from_user + "@127.0.0.1 \"rsync -a -e '" + rsync_ssh +
                              "' " + source.string() + "/ " + to_at + received.string() + "/\"";
    copies.push_back(
        {"rsync", [&, rsync] { return fresh(false) && run_quiet({"bash", "-c", rsync}); }, {}});
    if (one_file) {
      const std::string pipe = ssh + " " + from_user + "@127.0.0.1 'cat " +
                               (source / "data.bin").string() + "' | " + ssh + " " + to_user +
                               "@127.0.0.1 'mkdir " + received.string() + " && cat > " +
                               (received / "data.bin").string() + "'";
      copies.push_back({"ssh cat | ssh cat",
                        [&, pipe] { return fresh(false) && run_quiet({"bash", "-c", pipe}); }, {}});
    }

    for (int round = 0; round < rounds && !failed; ++round) {
      // A different copy goes first in each round.
      for (std::size_t k = 0; k < copies.size(); ++k) {
        Copy& copy = copies[(k + static_cast<std::size_t>(round)) % copies.size()];
        const double seconds = seconds_of(copy.run);
        if (seconds < 0 || !run_quiet({"diff", "-r", "-q", source.string(), received.string()})) {
          std::fprintf(stderr, "%s, %s: failed\n", layout.label, copy.name.c_str());
          failed = true;
          break;
        }
        copy.seconds.push_back(seconds);
      }
    }
    fs::remove_all(received);
    fs::remove_all(source);
    if (failed) break;

    const double relay = median(copies[0].seconds);
    std::printf("%s (%d files, all verified by the relay), median of %d:\n", layout.label,
                layout.files, rounds);
    for (const Copy& copy : copies) {
      const double seconds = median(copy.seconds);
      std::printf("  %-18s %8.3f s", copy.name.c_str(), seconds);
      if (one_file)
        std::printf("  %7.1f MiB/s", static_cast<double>(layout.size) / (1 << 20) / seconds);
      if (&copy != &copies[0]) std::printf("  relay speed / this: %.2f", seconds / relay);
      std::printf("\n");
    }
    for (const Copy& copy : copies) {
      if (copy.name != "scp -3 -r") continue;
      char line[160];
      std::snprintf(line, sizeof line, "%s: relay / scp -3 -r %.2f (target at least %.1f)",
                    layout.label, median(copy.seconds) / relay, one_file ? 1.0 : 0.8);
      summary.emplace_back(line);
    }
  }
  fs::remove_all(keys_there);
  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  return failed ? 1 : 0;
}
