/*
 * Splits starting a program into work before the fork and work after it. The starter builds the
 * environment entries first, then derives the paths to try from the PATH among them, since both
 * steps allocate memory. The new child resets its handlers and tries those paths with execve. A
 * failure travels back as one raw int errno through the error pipe.
 */
#include "os/detail/exec_plan.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "os/environment.h"

namespace zelqa::os::detail {
namespace {

constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

std::vector<std::string> child_environment(const EnvOverrides& overrides) {
  std::vector<std::string> entries;
  for (std::string& entry : environment_snapshot()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (overrides.contains(name)) continue;
    entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

std::vector<std::string> program_candidates(const std::string& program,
                                            const std::vector<std::string>& environment) {
  if (program.find('/') != std::string::npos) return {program};
  std::string path = kDefaultPath;
  for (const std::string& entry : environment) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  std::vector<std::string> candidates;
  std::string_view rest = path;
  for (;;) {
    // An empty folder means the current one: PATH "/a::/b" and program "x" give "/a/x", "./x",
    // "/b/x".
    const std::size_t end = rest.find(':');
    const std::string_view folder = rest.substr(0, end);
    candidates.push_back(std::string(folder.empty() ? std::string_view(".") : folder) + "/" + program);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return candidates;
}

void reset_signal_handlers() noexcept {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    // Ignored signals other than SIGPIPE stay ignored, and execve passes that on to the program.
    const bool handled = (action.sa_flags & SA_SIGINFO) != 0 ||
                         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigaction(sig, &reset, nullptr);
    }
  }
}

int read_exec_error(int error_pipe) {
  int error = 0;
  std::size_t got = 0;
  // Blocks until a whole int has arrived or every write end is closed, so the starter must close
  // its own copy first.
  while (got < sizeof error) {
    const ssize_t n = ::read(error_pipe, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof error ? error : 0;
}

void report_and_exit(int error_pipe, int error) noexcept {
  while (::write(error_pipe, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

void exec_candidates(const std::vector<const char*>& candidates, char* const* argv, char* const* envp,
                     int error_pipe) noexcept {
  // The mask survives execve, so a blocked signal would stay blocked in the program. Pending
  // signals arrive here, hence handlers are reset earlier.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : candidates) {
    ::execve(candidate, argv, envp);
    error = errno;
    if (error == EACCES) denied = true;
    if (error != ENOENT && error != ENOTDIR && error != EACCES) break;
  }
  // With EACCES from "/a/x" and then ENOENT from "/b/x", EACCES is reported.
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  report_and_exit(error_pipe, error);
}

}  // namespace zelqa::os::detail
