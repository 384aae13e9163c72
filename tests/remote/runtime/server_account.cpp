/*
 * Turns this machine into a throwaway server: a temporary folder gets a HOME and a PATH folder of
 * links and fakes, and scripts run there under a test account with a nearly empty environment. The
 * account comes from the fixture's JSON, the constructor fills the folders, and `run()` then
 * starts scripts in them. The test process has to be root, because it gives files away and
 * switches user. Separately, a child process serves a folder over HTTPS, started once a
 * certificate exists and ended with its owner.
 */
#include "server_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "testing/files.h"

namespace zelqa::testing {

namespace fs = std::filesystem;

std::optional<TestAccount> fixture_account(int index) {
  const auto facts =
      nlohmann::json::parse(read_text(test_bin_dir() + "/ssh/accounts/accounts.json"), nullptr, false);
  // Unparsable text gives a discarded value, which is no object. With 2 accounts, index 2 is
  // refused; a negative index becomes a huge `size_t` and is refused too.
  if (!facts.is_object() || !facts.contains("accounts") || facts["accounts"].size() <= std::size_t(index))
    return std::nullopt;
  const std::string user = facts["accounts"][index]["user"];
  // `getpwnam` returns storage that a later call may overwrite, so the fields are copied out at
  // once.
  const passwd* entry = ::getpwnam(user.c_str());
  if (entry == nullptr) return std::nullopt;
  return TestAccount{user, entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

const std::vector<std::string>& server_tools() {
  static const std::vector<std::string> tools = {
      "sh",   "bash",   "env",    "cat",   "chmod", "mkdir",     "mv",    "rm",   "ls",   "tail",
      "head", "date",   "id",     "tar",   "bzip2", "sha256sum", "flock", "curl", "wget", "mktemp",
      "hostname", "getconf", "sleep", "touch", "cp", "grep", "stat"};
  return tools;
}

// For `-c`, the code travels as an extra argument and is popped again, so it sees the `sys.argv`
// of a direct call. `version_info` becomes a plain tuple, (3, 8, 0, "final", 0) for 8: comparing
// and indexing work, `.major` does not.
std::string fake_python(int minor) {
  // The version check runs for real, against a version_info of 3.minor.
  return "#!/bin/sh\n"
         "if [ \"$1\" = -c ]; then\n"
         "  code=$2; shift 2\n"
         "  exec /usr/bin/python3 -c 'import sys; sys.version_info = (3, " +
         std::to_string(minor) +
         ", 0, \"final\", 0); code = sys.argv.pop(1); exec(compile(code, \"-c\", \"exec\"))' \"$code\" \"$@\"\n"
         "fi\n"
         "exec /usr/bin/python3 \"$@\"\n";
}

ServerAccount::ServerAccount(TestAccount account) : account_(std::move(account)) {
  // The account must be able to pass through this folder to reach HOME and the PATH folder.
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  home_ = root_ / "home";
  bin_ = root_ / "bin";
  fs::create_directories(home_);
  fs::create_directories(bin_);
  // HOME is closed to everyone but its owner, so the account can use it only after `hand_over()`.
  fs::permissions(home_, fs::perms::owner_all);
  hand_over();
  for (const auto& tool : server_tools()) {
    const std::string path = "/usr/bin/" + tool;
    const std::string found = fs::exists(path) ? path : "/bin/" + tool;
    fs::create_symlink(found, bin_ / tool);
  }
  fake_uname("x86_64");
}

void ServerAccount::remove_tool(const std::string& name) { fs::remove(bin_ / name); }

void ServerAccount::write_program(const fs::path& path, std::string_view text) {
  // The path may be a link to a real system program. Writing without removing it would follow the
  // link and overwrite that program.
  fs::remove(path);
  write_text(path, text);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Only files under HOME change owner; those in the PATH folder stay with the test's user, and
  // the account may read and run them.
  if (path.string().starts_with(home_.string())) hand_over();
}

void ServerAccount::fake_uname(std::string_view machine) {
  write_program(bin_ / "uname", "#!/bin/sh\ncase \"$1\" in\n  -m) echo " + std::string(machine) +
                                    " ;;\n  -sr) echo 'Linux 6.1.0-fixture' ;;\n  *) exec /usr/bin/uname \"$@\" ;;\nesac\n");
}

// `lchown` changes a link itself, not its target, so a link in HOME cannot give a system file
// away. An error while walking ends the loop without a report.
void ServerAccount::hand_over() const {
  std::error_code ignored;
  ::lchown(home_.c_str(), account_.uid, account_.gid);
  for (auto it = fs::recursive_directory_iterator(home_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    ::lchown(it->path().c_str(), account_.uid, account_.gid);
  }
}

ProcessRun ServerAccount::run(const std::string& script, const RunOptions& options) const {
  std::vector<std::string> argv;
  if (!options.as_root) argv = {"runuser", "-u", account_.user, "--"};
  // `env -i` drops the test's own environment and `-C` sets the working folder.
  argv.insert(argv.end(), {"/usr/bin/env", "-i", "-C", home_.string(), "HOME=" + home_.string(),
                           "PATH=" + bin_.string(), "LC_ALL=C.UTF-8"});
  // Placed after the defaults, so an option named PATH or HOME replaces them.
  for (const auto& [name, value] : options.env) argv.push_back(name + "=" + value);
  argv.insert(argv.end(), {options.shell, "-c", script});
  return run_process(argv, {.timeout = options.timeout});
}

HttpsFolder::HttpsFolder() : folder_(root_ / "served") {
  fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(folder_);
}

// Runs before the members are destroyed, so the server ends while its folder is still there.
HttpsFolder::~HttpsFolder() { stop(); }

bool HttpsFolder::start() {
  // A second start reuses the certificate, so clients that trust it need no new one.
  if (!fs::exists(certificate())) {
    const auto made = run_process({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                   (root_ / "key.pem").string(), "-out", certificate().string()});
    if (made.exit_code != 0) return false;
    // Clients running as the account must read the certificate; the key gets no such permission.
    fs::permissions(certificate(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  }
  os::SpawnOptions options;
  options.argv = {"/usr/bin/python3", source_path("tests/peers/https_files.py"), folder_.string(),
                  certificate().string(), (root_ / "key.pem").string(), (root_ / "requests.log").string()};
  options.stdout_mode = os::StdioMode::piped;
  options.end_descendants_with_it = true;
  auto child = os::spawn(options);
  if (!child) return false;
  server_.emplace(std::move(*child));
  // The first line is the port; a server that dies first gives none.
  auto out = server_->take_stdout();
  // Read byte by byte up to a newline, the end of the output or 16 characters. "8443" gives port
  // 8443; an empty line gives 0, which counts as a failed start.
  std::string line;
  char c = 0;
  while (line.size() < 16 && ::read(out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  return port_ != 0;
}

void HttpsFolder::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit `stop()`.
  if (!server_) return;
  (void)server_->kill();
  (void)server_->wait();
  server_.reset();
}

std::string HttpsFolder::requests() const { return read_text(root_ / "requests.log"); }

}  // namespace zelqa::testing
