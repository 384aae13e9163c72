// Starting a child from a process the size of the desktop's window process
// (300 MiB written), and what the process meets afterwards: the time of
// `os::spawn` for a plain and for a held child (the holder program, then the
// program), against its peers in the same run: fork and execve by hand (how
// every child was started before) and posix_spawn. After each start the
// process writes once to every page of its memory, as its own work would.
//
//   build/bench/bench_spawn [starts]
//
// (starts: per way, 20 unless given.)
#include <fmt/format.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "call_timing.h"
#include "os/process.h"

extern char** environ;

namespace {

namespace bench = zelqa::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "/bin/true";

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The window process's memory, written once after each start.
std::vector<char>& memory() {
  static std::vector<char> pages(std::size_t{300} << 20, 1);
  return pages;
}

double write_every_page() {
  const auto started = Clock::now();
  for (std::size_t page = 0; page < memory().size(); page += 4096) memory()[page]++;
  return ms_since(started);
}

// Starts the child and waits for it; returns the time until the start
// returned (the child has run execve by then in every way measured).
using Start = std::function<double()>;

double by_spawn(bool held) {
  zelqa::os::SpawnOptions options;
  options.argv = {kProgram};
  options.end_descendants_with_it = held;
  const auto started = Clock::now();
  auto child = zelqa::os::spawn(options);
  const double ms = ms_since(started);
  if (!child || !child->wait()) {
    std::fprintf(stderr, "the start failed\n");
    std::exit(1);
  }
  return ms;
}

double by_fork() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) std::exit(1);
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    char* const argv[] = {const_cast<char*>(kProgram), nullptr};
    ::execve(kProgram, argv, environ);
    ::_exit(127);
  }
  // As a careful starter does: wait until the exec closed the pipe.
  ::close(ready[1]);
  char byte;
  while (::read(ready[0], &byte, 1) < 0) {
  }
  const double ms = ms_since(started);
  ::close(ready[0]);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

double by_posix_spawn() {
  char* const argv[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = 0;
  const auto started = Clock::now();
  if (::posix_spawn(&pid, kProgram, nullptr, nullptr, argv, environ) != 0) std::exit(1);
  const double ms = ms_since(started);
  ::waitpid(pid, nullptr, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  struct Way {
    const char* name;
    Start start;
    std::vector<double> start_ms, write_ms;
  };
  std::vector<Way> ways = {
      {"os::spawn, plain child", [] { return by_spawn(false); }, {}, {}},
      {"os::spawn, held child", [] { return by_spawn(true); }, {}, {}},
      {"peer: posix_spawn", by_posix_spawn, {}, {}},
      {"peer: fork and execve by hand", by_fork, {}, {}},
  };
  write_every_page();
  // One way after another, fork last: the faults it leaves behind keep the
  // machine busy for a while after each round, and would slow whatever came
  // next.
  for (Way& way : ways) {
    for (int round = 0; round < starts + 2; ++round) {
      const double start = way.start();
      const double write = write_every_page();
      if (round < 2) continue;
      way.start_ms.push_back(start);
      way.write_ms.push_back(write);
    }
  }
  std::printf("%s", fmt::format("median of {} starts of {} from a process with 300 MiB written\n",
                                starts, kProgram)
                        .c_str());
  for (const Way& way : ways) {
    std::printf("%s", fmt::format("  {:32} start {:7.2f} ms, then writing its memory once {:8.2f} ms\n",
                                  way.name, bench::median(way.start_ms), bench::median(way.write_ms))
                          .c_str());
  }
  return 0;
}
