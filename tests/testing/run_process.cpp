/*
 * Spawns the child with three pipes as its standard streams, serves them from one poll loop until
 * both outputs reach their end or the deadline passes, then reaps the child and records its exit
 * code or signal. Writing and reading share the loop so that a large input and a large output
 * cannot block each other on full pipes. The helpers at the end find node on PATH and give folders
 * fixed at compile time.
 */
#include "testing/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zelqa::testing {
namespace {

// The map gives each name one value, so an override replaces the inherited entry instead of adding
// a second; removing a name that is not set does nothing.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) merged[name] = *value; else merged.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child, except for the copies dup2 makes as 0,
  // 1 and 2, which do not carry the flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto env_strings = build_environment(options);
  std::vector<char*> envp;
  // These pointers lead into env_strings, which must stay unchanged until the spawn.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends: with a write end still open here, the
  // outputs would never reach end of file and the loop would run to the deadline.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  // A child that closes its input early then makes write fail with EPIPE instead of ending this
  // test program; the setting is process-wide and stays after the call.
  signal(SIGPIPE, SIG_IGN);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  ProcessRun run;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (options.stdin_text.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (poll(fds, n, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, options.stdin_text.data() + written,
                                options.stdin_text.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // An error other than a full pipe counts as everything written, so the input is closed and
        // the rest dropped.
        if (w < 0 && errno != EAGAIN) written = options.stdin_text.size();
        if (written >= options.stdin_text.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      // A hangup also sets revents; read then returns the remaining bytes first and 0 after them,
      // which closes this stream.
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? run.stdout_text : run.stderr_text;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  // Reaping here leaves no zombie behind, also after a timeout.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::string node_on_path() {
  const char* path = std::getenv("PATH");
  // An unset PATH is taken as /usr/bin alone; the fixed path below is the answer when no entry has
  // an executable node.
  std::stringstream entries(path != nullptr ? path : "/usr/bin");
  for (std::string entry; std::getline(entries, entry, ':');) {
    const auto candidate = std::filesystem::path(entry) / "node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/node";
}

std::string source_path(const std::string& relative) {
  return std::string(ZELQA_TESTING_SOURCE_DIR) + "/" + relative;
}

std::string test_bin_dir() { return ZELQA_TESTING_BIN_DIR; }

std::string runtime_dir() { return ZELQA_TESTING_RUNTIME_DIR; }

}  // namespace zelqa::testing
