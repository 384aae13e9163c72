// The account check's cost as the agent shell pays it: "zelqa --auth-check"
// from start to answer against the test hub on the loopback, as a ratio to
// curl making the same two requests ("status", then "me" with the bearer
// token) in the same run. Runs alternate; the figures are medians. It also
// prints the same mode started with the account signed out (no keyring, no
// hub): the floor that the program's own start sets.
//
// The check reads the stored session from a Secret Service. The benchmark
// starts its own unlocked gnome-keyring on a private session bus, as the
// keyring tests do, so it runs wherever those tests run:
//
//   dbus-run-session -- build/bench/bench_auth_check [runs]
//
// (runs: measured runs of each program, 61 unless given.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "os/environment.h"
#include "peers/signed_in_account.h"
#include "peers/test_hub.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using zelqa::base::must;

struct Run {
  double ms = 0;
  int exit_code = -1;
  std::string output;
};

// Starts the program (with one variable replaced when `override_env` is
// "NAME=value"), reads its standard output to the end and reaps it.
Run timed_run(const std::vector<std::string>& argv, const std::string& override_env = "") {
  std::vector<char*> env;
  const std::string name = override_env.substr(0, override_env.find('=') + 1);
  for (char** e = environ; *e != nullptr; ++e) {
    if (name.empty() || std::string_view(*e).substr(0, name.size()) != name) env.push_back(*e);
  }
  if (!name.empty()) env.push_back(const_cast<char*>(override_env.c_str()));
  env.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  Run run;
  const auto start = Clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) { run.output.append(buffer, static_cast<std::size_t>(n)); continue; }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  close(out[0]);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelqa;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 61;
  const int warm_up = 3;

  const auto signed_in = must(peers::SignedInAccount::start(), "an account signs in");
  const records::Session& session = signed_in->session();
  peers::TestHub* hub = &signed_in->hub();
  os::set_env("KAVREL_HOME", signed_in->profile().string());

  const std::vector<std::string> check = {ZELQA_EXE_PATH, "--auth-check"};
  const std::vector<std::string> curl = {"curl", "-s", "-S", "--fail", "--noproxy", "*",
                                         "-H", "Authorization: Bearer " + session.token,
                                         hub->address() + "/api/auth/status",
                                         hub->address() + "/api/auth/me"};

  // The floor of the mode's cost: the same start with the account signed out,
  // so that neither the keyring nor the hub is asked.
  zelqa::testing::TempDir signed_out_home;
  std::filesystem::create_directories(signed_out_home.path() / "accounts");
  std::ofstream(signed_out_home.path() / "accounts" / "logged-out") << "logged out";
  const std::string signed_out_env = "ZELQA_ACCOUNT_HOME=" + signed_out_home.path().string();

  std::vector<double> check_ms, curl_ms, start_ms;
  for (int i = 0; i < warm_up + runs; ++i) {
    const Run a = timed_run(check);
    const Run b = timed_run(curl);
    const Run c = timed_run(check, signed_out_env);
    if (a.exit_code != 0 || a.output.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "zelqa --auth-check failed (exit %d): %s\n", a.exit_code, a.output.c_str());
      return 1;
    }
    if (b.exit_code != 0 || b.output.find("\"user\"") == std::string::npos) {
      std::fprintf(stderr, "curl failed (exit %d)\n", b.exit_code);
      return 1;
    }
    if (c.exit_code != 1) {
      std::fprintf(stderr, "zelqa --auth-check signed out did not refuse (exit %d)\n", c.exit_code);
      return 1;
    }
    if (i < warm_up) continue;
    start_ms.push_back(c.ms);
    check_ms.push_back(a.ms);
    curl_ms.push_back(b.ms);
  }

  const double check_median = median(check_ms);
  const double curl_median = median(curl_ms);
  std::printf("%s", fmt::format("auth-check start to answer, median of {} runs: {:.2f} ms\n", runs, check_median).c_str());
  std::printf("%s", fmt::format("curl, same two requests, median of {} runs:    {:.2f} ms\n", runs, curl_median).c_str());
  std::printf("%s", fmt::format("auth-check signed out (start-up, no keyring, no hub), median: {:.2f} ms\n", median(start_ms)).c_str());
  std::printf("%s", fmt::format("ratio auth-check / curl: {:.2f} (target at most 1.5)\n", check_median / curl_median).c_str());
  return 0;
}
