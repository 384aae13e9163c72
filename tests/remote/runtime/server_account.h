// "The server" of the runtime tests: this machine's bash, coreutils, flock,
// tar and curl, run as a test account of the SSH fixture (the installer
// refuses root) with a HOME and a PATH of the test's own, so no test touches
// the account's real home. Fakes for `uname`, `python3` and `nvidia-smi` sit
// on that PATH; a loopback HTTPS folder stands in for the package repository.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/process.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::testing {

struct TestAccount {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;  // the account's real home
};

// Account `index` of the ssh_accounts fixture; nullopt when the fixture has not run.
std::optional<TestAccount> fixture_account(int index);

// The programs the runtime text, the environment script and the probe use.
const std::vector<std::string>& server_tools();

// A script that answers the version check as Python `minor` (3.minor) and
// otherwise runs this machine's Python.
std::string fake_python(int minor);

class ServerAccount {
 public:
  // A fresh HOME owned by the account and a PATH folder holding
  // `server_tools()` and a `uname` that reports x86_64.
  explicit ServerAccount(TestAccount account);

  const TestAccount& account() const { return account_; }
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bin() const { return bin_; }

  void remove_tool(const std::string& name);
  // An executable file, made with its folders, all given to the account.
  void write_program(const std::filesystem::path& path, std::string_view text);
  void fake_uname(std::string_view machine);
  // Gives everything below HOME to the account (after the test made files as root).
  void hand_over() const;

  struct RunOptions {
    std::map<std::string, std::string> env;
    bool as_root = false;
    std::string shell = "/bin/bash";
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
  };
  // Runs `script` with the shell as the account (or as root) in HOME, with
  // only HOME, PATH, LC_ALL and the options' variables set.
  ProcessRun run(const std::string& script, const RunOptions& options) const;

 private:
  TestAccount account_;
  TempDir root_;
  std::filesystem::path home_;
  std::filesystem::path bin_;
};

// A folder served over HTTPS on 127.0.0.1 (tests/peers/https_files.py) with
// a certificate made by openssl for 127.0.0.1.
class HttpsFolder {
 public:
  HttpsFolder();
  ~HttpsFolder();

  // Starts serving; false when the server did not come up.
  bool start();
  void stop();

  const std::filesystem::path& folder() const { return folder_; }
  // "127.0.0.1:<port>".
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The PEM certificate a client must trust.
  std::filesystem::path certificate() const { return root_ / "cert.pem"; }
  // The paths asked for so far, one per line.
  std::string requests() const;

 private:
  TempDir root_;
  std::filesystem::path folder_;
  std::uint16_t port_ = 0;
  std::optional<os::Child> server_;
};

}  // namespace zelqa::testing
