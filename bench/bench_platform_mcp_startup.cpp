// Start-up cost of an auxiliary mode: `zelqa --platform-mcp` answering one
// request, against a C program that does nothing and `node -e 0`.
//
// Usage: bench_platform_mcp_startup [runs]   (default 200)
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n";
// The awaited reply is an error object. Only this start is compared, so what follows the code may
// vary, but "error" must stay the first key.
constexpr std::string_view kReplyStart = "{\"error\":{\"code\":-32001,";

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Starts `argv`, optionally sends `request` and reads one reply line, closes
// its input and waits for its exit. Returns the wall time in microseconds.
double run_once(const std::vector<std::string>& argv, bool with_request) {
  int in_pipe[2];
  int out_pipe[2];
  // The child keeps only the copies made by dup2 below, which do not carry O_CLOEXEC. If it
  // inherited in_pipe[1] as well, it would hold its own input open and never see its end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp finds the end of the arguments by this null. The pointers borrow from `argv`,
  // which outlives the call.
  args.push_back(nullptr);

  // The pipes and file actions are ready by now, so the time runs from the spawn to the child's
  // exit being collected.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) die(args[0]);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops its copies of the child's ends. With out_pipe[1] still open here, the drain
  // loop below would wait forever, since the pipe would never report its end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (with_request) {
    if (write(in_pipe[1], kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
      die("write request");
    }
    std::string reply;
    char buffer[4096];
    // A pipe may hand the line over in pieces, so reading goes on until the newline. The child's
    // input is still open meanwhile.
    while (reply.find('\n') == std::string::npos) {
      const ssize_t got = read(out_pipe[0], buffer, sizeof buffer);
      if (got <= 0) die("read reply");
      reply.append(buffer, static_cast<std::size_t>(got));
    }
    if (!std::string_view(reply).starts_with(kReplyStart)) {
      std::fprintf(stderr, "unexpected reply: %s", reply.c_str());
      std::exit(1);
    }
  }
  // The end of input is the child's sign to finish, so this must come before the drain and the
  // wait. Without a request it follows the spawn directly.
  close(in_pipe[1]);
  char drain[4096];
  // Reads to the end of the output, so a child with more to write cannot block on a full pipe
  // while the parent waits for it.
  while (read(out_pipe[0], drain, sizeof drain) > 0) {
  }
  close(out_pipe[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) die("waitpid");
  const auto elapsed = Clock::now() - start;
  // A signal or a non-zero exit stops the whole benchmark, so a failed run never enters a median.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(elapsed).count();
}

struct Program {
  const char* name;
  std::vector<std::string> argv;
  bool with_request;
  std::vector<double> times;
};

// Sorts its own copy, leaving the caller's order alone. `times` must not be empty. An even count
// takes the mean of the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> times) {
  std::ranges::sort(times);
  const auto n = times.size();
  return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // If a child ends before reading its request, the write then fails and is reported, where the
  // signal would kill the benchmark silently.
  std::signal(SIGPIPE, SIG_IGN);
  // Text that is not a number reads as 0 and becomes 1, so each median has at least one value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  // The ratios at the end pick programs by position, so a change of order here must be made there
  // too.
  std::vector<Program> programs = {
      {"zelqa --platform-mcp, one request", {ZELQA_EXE_PATH, "--platform-mcp"}, true, {}},
      {"zelqa --platform-mcp, input closed", {ZELQA_EXE_PATH, "--platform-mcp"}, false, {}},
      {"plain C program doing nothing", {ZELQA_NOOP_C_PATH}, false, {}},
      {"node -e 0", {"node", "-e", "0"}, false, {}},
      {"C program answering one request", {ZELQA_ANSWER_C_PATH}, true, {}},
  };
  for (auto& program : programs) {
    // These times are dropped; only the rounds below fill `times`.
    for (int i = 0; i < 3; ++i) run_once(program.argv, program.with_request);  // warm the page cache
  }
  // Round-robin, so that a change in the machine's load falls on every program alike.
  for (int i = 0; i < runs; ++i) {
    for (auto& program : programs) program.times.push_back(run_once(program.argv, program.with_request));
  }
  std::printf("runs of each program: %d, interleaved\n", runs);
  for (const auto& program : programs) {
    std::printf("%-36s median %8.0f us\n", program.name, median(program.times));
  }
  const double zelqa = median(programs[0].times);
  const double noop_c = median(programs[2].times);
  std::printf("ratio zelqa/C:    %.2f (target at most 1.50)\n", zelqa / noop_c);
  // Neither side gets a request here, while the ratio above sets an answered request against a
  // program that does nothing.
  std::printf("ratio zelqa/C, input closed: %.2f\n", median(programs[1].times) / noop_c);
  std::printf("ratio zelqa/node: %.3f\n", zelqa / median(programs[3].times));
  // The same request and reply, with both sides paying the pipe hand-offs.
  std::printf("ratio zelqa/C answering one request: %.2f\n", zelqa / median(programs[4].times));
  return 0;
}
