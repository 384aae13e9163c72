/*
 * Runs a real sshd on loopback for the tests and prepares the machine and accounts around it.
 * SshdPeer::start makes host keys in the peer's folder, then writes a configuration and launches
 * sshd, moving to another port when a launch fails. The process handle and its kill-on-close job
 * are held together: launch fills both, and stop empties both, so restart is one after the other
 * over the same files. The free functions stand apart from the class: they read fixture facts,
 * seed or clear an account's home and hide scheduler programs, which has to happen before the sshd
 * that should not see them is started.
 */
#include "peers/sshd_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/sha256.h"
#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/wait_limit.h"

namespace zelqa::testing {

std::string ssh_test_facts_path() { return test_bin_dir() + "/ssh/accounts/accounts.json"; }

// Parsing is told not to throw, so malformed text gives a discarded value, for which is_object()
// is false.
nlohmann::json ssh_test_facts() {
  return nlohmann::json::parse(read_text(ssh_test_facts_path()), nullptr, false);
}

base::Result<std::vector<std::string>> slurm_cluster_environment() {
  const char* path = std::getenv("ZELQA_SLURM_FACTS");
  // An unset variable and a path to a missing file mean the same here: the fixture did not run.
  if (path == nullptr || !std::filesystem::exists(path))
    return base::fail("the Slurm cluster fixture has not run (ZELQA_SLURM_FACTS)");
  const auto facts = nlohmann::json::parse(read_text(path), nullptr, false);
  if (!facts.is_object()) return base::fail(std::string("no Slurm cluster facts in ") + path);
  // The fixture's own reason for not starting the cluster becomes the error, so a caller can
  // report it unchanged.
  if (facts.contains("skip")) return base::fail(facts.value("skip", std::string()));
  const std::string conf = facts.value("conf", std::string());
  if (conf.empty()) return base::fail(std::string("no Slurm configuration named in ") + path);
  // The NAME=VALUE form is what SshdPeerOptions::session_environment takes, so the result can be
  // assigned to it directly.
  return std::vector<std::string>{"SLURM_CONF=" + conf};
}

std::string runner_server_key() {
  std::string machine = read_text("/etc/machine-id");
  // The whitespace around the id must not enter the hash, or the key would differ. A blank text
  // gives npos and becomes empty, since substr from npos would throw.
  const auto end = machine.find_last_not_of(" \t\r\n");
  machine = end == std::string::npos
                ? std::string()
                : machine.substr(machine.find_first_not_of(" \t\r\n"), end + 1);
  // One byte less than the buffer is offered, so the last zero stays and a truncated name is still
  // terminated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return base::sha256_hex(machine + ":" + host).substr(0, 16);
}

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr int kPortTries = 5;

// A port that was free a moment ago: bound to 0 and given back. sshd binds it
// next; a race with another program is met by trying another port.
base::Result<std::uint16_t> free_port() {
  // Closed on exec, so that a child started meanwhile does not keep the port bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, which makes the kernel choose one; getsockname then reads
  // back the choice.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return base::fail(base::os_error_text(error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The readiness probe of launch. It connects and hangs up without signing in, so it adds nothing
// to accepted_sign_ins.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A new host key of `type` at `path`; answers its "<type> <base64>" line.
base::Result<std::string> make_host_key(const std::filesystem::path& path,
                                        const std::string& type) {
  // The empty passphrase lets sshd load the key with nobody there to type one.
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N",
                                   "",           "-C", "",   "-f", path.string()};
  // Index 4 is just behind the type, so the command reads "-t rsa -b 2048 -N …".
  if (type == "rsa") argv.insert(argv.begin() + 4, {"-b", "2048"});
  const ProcessRun run = run_process(argv);
  if (run.exit_code != 0) return base::fail("ssh-keygen failed: " + run.stderr_text);
  // The public key file holds type, base64 and a comment on one line; reading two words leaves the
  // comment out.
  std::istringstream line(read_text(path.string() + ".pub"));
  std::string key_type, base64;
  if (!(line >> key_type >> base64)) return base::fail("ssh-keygen wrote no public key");
  return key_type + " " + base64;
}

// Builds the whole sshd_config for one port. The values go in as they are, so callers must have
// checked them; start does that for `environment`.
std::string config_text(std::uint16_t port, const std::vector<std::filesystem::path>& keys,
                        const std::vector<std::string>& users,
                        const std::vector<std::string>& environment) {
  std::string text = "ListenAddress 127.0.0.1:" + std::to_string(port) + "\n";
  for (const auto& key : keys) text += "HostKey " + key.string() + "\n";
  text += "AllowUsers";
  for (const auto& user : users) text += " " + user;
  text +=
      "\n"
      "PidFile none\n"
      "UsePAM no\n"
      "PermitRootLogin no\n"
      "PasswordAuthentication yes\n"
      "PermitEmptyPasswords no\n"
      "PubkeyAuthentication yes\n"
      "KbdInteractiveAuthentication no\n"
      "AuthorizedKeysFile .ssh/authorized_keys\n"
      "Subsystem sftp internal-sftp\n"
      "AllowTcpForwarding no\n"
      "AllowAgentForwarding no\n"
      "X11Forwarding no\n"
      "PermitTunnel no\n"
      "PrintMotd no\n"
      "LogLevel VERBOSE\n";
  // sshd reads only the first SetEnv line, so all go on one.
  if (!environment.empty()) {
    text += "SetEnv";
    // The quotes keep a value with spaces in one piece: A=1 and B=x y become SetEnv "A=1" "B=x y".
    for (const auto& entry : environment) text += " \"" + entry + "\"";
    text += "\n";
  }
  return text;
}

}  // namespace

base::Result<std::unique_ptr<SshdPeer>> SshdPeer::start(SshdPeerOptions options) {
  if (::access(kSshd, X_OK) != 0) return base::fail("sshd is missing (run scripts/install-deps)");
  if (options.users.empty()) return base::fail("sshd peer: no accounts given");
  // A quote would end the quoting in the SetEnv line and a newline would begin a directive of its
  // own, so both are refused before anything is written.
  for (const auto& entry : options.session_environment) {
    if (entry.find('=') == std::string::npos || entry.find_first_of("\"\n") != std::string::npos)
      return base::fail("sshd peer: not a NAME=VALUE variable: " + entry);
  }
  // sshd's privilege separation needs this folder; the package makes it only
  // when its service starts, which it never does here.
  if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST)
    return base::fail(base::os_error_text(errno));

  // The constructor is private, which rules out make_unique. From here on an early return destroys
  // the peer, whose destructor calls stop().
  std::unique_ptr<SshdPeer> peer(new SshdPeer());
  // The ed25519 key comes first because registered_host hands out the first host key.
  std::vector<std::filesystem::path> key_files = {peer->folder_ / "host_ed25519"};
  if (options.rsa_host_key) key_files.push_back(peer->folder_ / "host_rsa");
  for (const auto& path : key_files) {
    TRY_ASSIGN(auto line, make_host_key(path, path.filename() == "host_rsa" ? "rsa" : "ed25519"));
    peer->host_keys_.push_back(std::move(line));
  }
  peer->config_ = peer->folder_ / "sshd_config";
  peer->log_ = peer->folder_ / "sshd.log";

  base::Result<void> launched = base::fail("sshd peer: no port tried");
  // Only a failed launch leads to another try; a failure to get a port ends start at once. The
  // keys are kept, and the configuration is written anew since it names the port.
  for (int attempt = 0; attempt < kPortTries; ++attempt) {
    TRY_ASSIGN(peer->port_, free_port());
    write_text(peer->config_,
               config_text(peer->port_, key_files, options.users, options.session_environment));
    launched = peer->launch();
    if (launched) return peer;
  }
  // The error of the last try, which carries that sshd's log text.
  return std::unexpected(launched.error());
}

SshdPeer::~SshdPeer() { stop(); }

// Starts sshd from the files already written and waits until port_ answers. On success sshd_ and
// job_ are both set; when sshd does not come up, stop() empties them again, so launch can be
// called once more.
base::Result<void> SshdPeer::launch() {
  os::SpawnOptions spawn;
  // With -D sshd stays in the foreground, so the child held here is the server itself and not a
  // parent that exits after forking. -E sends its log to the file that the error text and
  // accepted_sign_ins read.
  spawn.argv = {kSshd, "-D", "-f", config_.string(), "-E", log_.string()};
  // What the sessions leave running on their own (a durable run, a command's
  // watcher for the moment after its command) is taken in and reaped below
  // sshd, as a server's init would, never by the test process.
  spawn.end_descendants_with_it = true;
  TRY_ASSIGN(auto child, os::spawn(spawn));
  auto job = os::assign_kill_on_close_job(child);
  if (!job) return std::unexpected(job.error());
  sshd_.emplace(std::move(child));
  job_.emplace(std::move(*job));

  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts_connections(port_)) return {};
    auto ended = sshd_->try_wait();
    // An sshd that has ended, for example because its port was taken, stops the wait early instead
    // of using up the whole limit.
    if (!ended || *ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Ended before the log is read, so that no half-started sshd remains beside the next try.
  stop();
  return base::fail("sshd did not start: " + read_text(log_));
}

// Counts in the log file. sshd appends to it, so sign-ins from before a restart still count.
int SshdPeer::accepted_sign_ins() const {
  std::istringstream log(read_text(log_));
  int count = 0;
  for (std::string line; std::getline(log, line);) {
    // "Accepted password for …" or "Accepted publickey for …"; a key that is
    // only offered logs "Accepted key … found at …" first.
    if (line.find("Accepted password for ") != std::string::npos ||
        line.find("Accepted publickey for ") != std::string::npos) {
      ++count;
    }
  }
  return count;
}

base::Result<void> SshdPeer::restart() {
  stop();
  return launch();
}

void SshdPeer::stop() {
  // The job is closed before the wait: a foreground sshd does not end by itself, so waiting first
  // would block. Both members are optional, which makes a second call, such as the destructor's
  // after an explicit stop, do nothing.
  if (job_) job_->close();
  job_.reset();
  if (sshd_) (void)sshd_->wait();
  sshd_.reset();
}

base::Result<void> seed_micromamba_runtime(const std::filesystem::path& home,
                                           const std::string& user) {
  // As the account, so that every folder and file is its own and private.
  static constexpr const char* kSeed =
      "set -eu; umask 077; runtime=\"$HOME/zelqa/.runtime\"; mkdir -p \"$runtime\";"
      " cp \"$1\" \"$runtime/micromamba\"; chmod 700 \"$runtime/micromamba\";"
      " MAMBA_ROOT_PREFIX=\"$runtime/mamba\" \"$runtime/micromamba\" --no-rc create --yes"
      " --prefix \"$runtime/env\" --override-channels -c conda-forge python=3.12 micromamba pyyaml";
  const ProcessRun run = run_process(
      {"runuser", "-u", user, "--", "env", "-i", "HOME=" + home.string(), "PATH=/usr/bin:/bin",
       "LC_ALL=C.UTF-8", "/bin/sh", "-c", kSeed, "sh", ZELQA_MICROMAMBA_STAND_IN});
  if (run.exit_code != 0)
    return base::fail("seeding the micromamba runtime failed: " + run.stderr_text);
  return {};
}

// Neither `scope` nor `tag` may be empty: every name starts with an empty tag, and an empty scope
// names the folder above all scopes.
void remove_remote_leftovers(const std::filesystem::path& remote_home, const std::string& scope,
                             const std::string& tag) {
  std::error_code ignored;
  std::filesystem::remove_all(remote_home / ".zelqa" / "ssh-executions" / scope, ignored);
  for (const auto& entry : std::filesystem::directory_iterator(remote_home, ignored))
    if (entry.path().filename().string().starts_with(tag))
      std::filesystem::remove_all(entry.path(), ignored);
}

// Needs a peer that start() returned, since at(0) throws while there are no host keys.
records::Host SshdPeer::registered_host(std::string id, std::string name,
                                        std::string username) const {
  return records::Host{.id = std::move(id),
                       .name = std::move(name),
                       .host = host(),
                       .port = port(),
                       .username = std::move(username),
                       .worker_node_id = std::nullopt,
                       .auth = "password",
                       .selected = true,
                       .fingerprint = std::nullopt,
                       .host_key = host_keys().at(0)};
}

base::Result<void> hide_cluster_programs() {
  namespace fs = std::filesystem;
  if (::unshare(CLONE_NEWNS) != 0) return base::fail(std::string("unshare: ") + std::strerror(errno));
  // Without private propagation the covers below could spread from the new namespace to the mounts
  // of the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return base::fail(std::string("private mounts: ") + std::strerror(errno));
  for (const char* folder :
       {"/usr/bin", "/usr/local/bin", "/opt/slurm/bin", "/usr/local/slurm/bin", "/usr/lib/slurm/bin"}) {
    for (const char* name : {"sbatch", "scontrol", "squeue", "srun", "qsub", "qstat", "pbsnodes", "bsub", "bjobs"}) {
      const fs::path path = fs::path(folder) / name;
      if (!fs::exists(path)) continue;
      // /dev/null is not executable, so a covered program can be found by name but not run. A
      // failure here leaves the covers made so far in place.
      if (::mount("/dev/null", path.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return base::fail(path.string() + ": " + std::strerror(errno));
    }
  }
  return base::ok();
}

}  // namespace zelqa::testing
