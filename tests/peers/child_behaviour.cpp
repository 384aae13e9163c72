// A child program that behaves as asked, for the process, job and output
// reader tests: too much output, bytes that are not UTF-8, CRLF line ends,
// very long lines, no output at all, dying at once, grandchildren.
//
//   child_behaviour write <bytes> [stderr]     <bytes> of 'x' to stdout (or stderr)
//   child_behaviour write-both <out> <err>     both streams, interleaved
//   child_behaviour bad-utf8 <lines-after>     a good line, a bad line, then many lines
//   child_behaviour crlf                       "one\r\ntwo\r\n\r\nlast" (no final line feed)
//   child_behaviour long-line <bytes> [crlf]   one line of <bytes> 'a', then 100000 lines "after"
//   child_behaviour first-line-then-more       "ready\n" and then 1 MiB more
//   child_behaviour silent                     writes nothing, exits 0
//   child_behaviour die                        ends itself with SIGKILL at once
//   child_behaviour echo                       copies stdin to stdout
//   child_behaviour read-lines <n>             echoes <n> stdin lines, then exits 0
//   child_behaviour grandchild [setsid] [leave]
//                                              starts a sleeping grandchild, which prints its
//                                              pid; with "leave" the child then exits 0 at once
//   child_behaviour held-grandchild            starts "grandchild setsid" below a holder
//                                              (os::spawn's end_descendants_with_it), passes
//                                              its pid line on, then sleeps; for a test that
//                                              kills this process
//   child_behaviour spawn-and-vanish           spawns a sleeper through os::spawn, prints
//                                              its pid, then ends abruptly
//   child_behaviour leader-leaves              prints "ready", then its main thread ends
//                                              while another thread waits for the end of
//                                              stdin: a zombie that cannot be reaped yet
//   child_behaviour sleep <seconds>
//   child_behaviour env <NAME>                 the variable's value, or "<unset>"
//   child_behaviour cwd                        the working folder
//   child_behaviour exit <code>
//   child_behaviour credential-read <service> <user>
//                                              reads the process-wide credential store:
//                                              "value:<secret>", "none" or "error:<text>"
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "os/credential_store.h"
#include "os/environment.h"
#include "os/process.h"

namespace {

void write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(70);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_repeated(int fd, char c, std::size_t count) {
  const std::string chunk(65536, c);
  while (count > 0) {
    const std::size_t n = std::min(count, chunk.size());
    write_fd(fd, std::string_view(chunk).substr(0, n));
    count -= n;
  }
}

std::size_t number(const char* text) { return static_cast<std::size_t>(std::strtoull(text, nullptr, 10)); }

// Redirects stdin, stdout and stderr to /dev/null so a lingering process
// does not hold the test's pipes open.
void detach_stdio() {
  const int null_fd = ::open("/dev/null", O_RDWR);
  ::dup2(null_fd, 0);
  ::dup2(null_fd, 1);
  ::dup2(null_fd, 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string_view mode = argv[1];

  if (mode == "write" && argc >= 3) {
    const bool to_stderr = argc >= 4 && std::string_view(argv[3]) == "stderr";
    write_repeated(to_stderr ? 2 : 1, 'x', number(argv[2]));
    return 0;
  }
  if (mode == "write-both" && argc >= 4) {
    std::size_t out = number(argv[2]);
    std::size_t err = number(argv[3]);
    while (out > 0 || err > 0) {
      const std::size_t o = std::min<std::size_t>(out, 4096);
      const std::size_t e = std::min<std::size_t>(err, 4096);
      write_repeated(1, 'o', o);
      write_repeated(2, 'e', e);
      out -= o;
      err -= e;
    }
    return 0;
  }
  if (mode == "bad-utf8" && argc >= 3) {
    write_fd(1, "good line\n");
    write_fd(1, "bad \xff\xfe line\n");
    for (std::size_t i = 0; i < number(argv[2]); ++i) {
      write_fd(1, "line after the bad one " + std::to_string(i) + "\n");
    }
    return 0;
  }
  if (mode == "crlf") {
    write_fd(1, "one\r\ntwo\r\n\r\nlast");
    return 0;
  }
  if (mode == "long-line" && argc >= 3) {
    write_repeated(1, 'a', number(argv[2]));
    write_fd(1, argc >= 4 && std::string_view(argv[3]) == "crlf" ? "\r\n" : "\n");
    // More than a pipe holds, so a reader that stopped early would be noticed.
    std::string after;
    for (int i = 0; i < 100000; ++i) after += "after\n";
    write_fd(1, after);
    return 0;
  }
  if (mode == "first-line-then-more") {
    write_fd(1, "ready\n");
    write_repeated(1, 'm', 1 << 20);
    return 0;
  }
  if (mode == "silent") return 0;
  if (mode == "die") {
    ::raise(SIGKILL);
    return 0;
  }
  if (mode == "echo") {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      write_fd(1, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
  if (mode == "read-lines" && argc >= 3) {
    std::size_t left = number(argv[2]);
    std::string line;
    char c;
    while (left > 0 && ::read(0, &c, 1) == 1) {
      line += c;
      if (c == '\n') {
        write_fd(1, line);
        line.clear();
        --left;
      }
    }
    return 0;
  }
  if (mode == "grandchild") {
    bool own_session = false;
    bool leave = false;
    for (int i = 2; i < argc; ++i) {
      own_session = own_session || std::string_view(argv[i]) == "setsid";
      leave = leave || std::string_view(argv[i]) == "leave";
    }
    // Closed by the grandchild once its pid is out, so a leaving child never
    // exits before that.
    int printed[2];
    if (::pipe(printed) != 0) return 71;
    const pid_t pid = ::fork();
    if (pid < 0) return 71;
    if (pid == 0) {
      ::close(printed[0]);
      if (own_session) ::setsid();
      // Printed by the grandchild itself, so it is in its own session by then.
      write_fd(1, std::to_string(::getpid()) + "\n");
      detach_stdio();
      ::close(printed[1]);
      for (int i = 0; i < 600; ++i) ::usleep(100000);
      std::_Exit(0);
    }
    ::close(printed[1]);
    char byte;
    while (::read(printed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    if (leave) return 0;
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
  }
  if (mode == "leader-leaves") {
    std::thread([] {
      char byte;
      for (;;) {
        const ssize_t n = ::read(0, &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) std::_Exit(0);
      }
    }).detach();
    write_fd(1, "ready\n");
    ::pthread_exit(nullptr);
  }
  if (mode == "held-grandchild") {
    zelqa::os::SpawnOptions options;
    options.argv = {argv[0], "grandchild", "setsid"};
    options.stdout_mode = zelqa::os::StdioMode::inherit;
    options.end_descendants_with_it = true;
    auto child = zelqa::os::spawn(options);
    if (!child) return 72;
    for (int i = 0; i < 600; ++i) ::usleep(100000);
    return 0;
  }
  if (mode == "spawn-and-vanish") {
    zelqa::os::SpawnOptions options;
    options.argv = {argv[0], "sleep", "60"};
    auto child = zelqa::os::spawn(options);
    if (!child) return 72;
    write_fd(1, std::to_string(child->pid()) + "\n");
    // Ends without any clean-up, as a crash would.
    std::_Exit(0);
  }
  if (mode == "sleep" && argc >= 3) {
    detach_stdio();
    for (std::size_t i = 0; i < number(argv[2]) * 10; ++i) ::usleep(100000);
    return 0;
  }
  if (mode == "env" && argc >= 3) {
    write_fd(1, zelqa::os::get_env(argv[2]).value_or("<unset>"));
    return 0;
  }
  if (mode == "cwd") {
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return 73;
    write_fd(1, buffer);
    return 0;
  }
  if (mode == "credential-read" && argc >= 4) {
    auto secret = zelqa::os::credential_store().read(argv[2], argv[3]);
    if (!secret) {
      write_fd(1, "error:" + secret.error().message);
    } else if (!*secret) {
      write_fd(1, "none");
    } else {
      write_fd(1, "value:" + **secret);
    }
    return 0;
  }
  if (mode == "exit" && argc >= 3) return static_cast<int>(number(argv[2]));
  return 64;
}
