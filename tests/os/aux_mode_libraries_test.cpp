// An auxiliary mode maps none of the libraries that only some paths need:
// libcurl and the Secret Service client (with libcrypto) come in modules
// loaded on first use, fmt is header-only, and the C++ runtime, its unwinder
// and zlib are linked in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "testing/zelqa_exe.h"
#include "testing/sanitizers.h"
#include "testing/wait_limit.h"

extern char** environ;

namespace zelqa::os {
namespace {

// Reads up to the first line break, or until only a hang would still wait.
std::string read_line(int fd) {
  std::string text;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

// "--platform-mcp", after answering a request and while it waits on its open
// input, has mapped no libcurl (nor the TLS, Kerberos and LDAP libraries
// behind it), no libsecret or GLib, no shared libfmt, C++ runtime, unwinder,
// libcrypto or zlib, and neither of our modules.
TEST(AuxiliaryModeLibraries, PlatformMcpMapsOnlyTheCLibrary) {
  // Every sanitizer runtime is a shared library of its own, and brings the
  // shared C++ runtime and unwinder with it.
  ZELQA_SKIP_UNDER_SANITIZER("the sanitizer runtime maps libraries of its own into every process");
  int in_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  const std::string exe = testing::zelqa_exe();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--platform-mcp"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);

  constexpr std::string_view kRequest =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n";
  const bool sent = write(in_pipe[1], kRequest.data(), kRequest.size()) ==
                    static_cast<ssize_t>(kRequest.size());
  const std::string reply = read_line(out_pipe[0]);
  std::stringstream maps;
  maps << std::ifstream("/proc/" + std::to_string(pid) + "/maps").rdbuf();
  int status = 0;
  const bool still_running = waitpid(pid, &status, WNOHANG) == 0;

  // Closing the input ends the mode; a bounded wait, then it is killed.
  close(in_pipe[1]);
  for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(out_pipe[0]);

  ASSERT_TRUE(sent);
  ASSERT_NE(reply.find('\n'), std::string::npos) << "no answer: " << reply;
  ASSERT_TRUE(still_running) << "the mode ended before its memory map could be read";
  const std::string text = maps.str();
  ASSERT_NE(text.find("libc.so"), std::string::npos);
  for (const char* library :
       {"libcurl", "libssl", "libgnutls", "libgssapi_krb5", "libldap", "libssh2", "libsecret",
        "libglib-2.0", "libgio-2.0", "libgobject-2.0", "libfmt", "libstdc++", "libgcc_s", "libcrypto",
        "libz.so", "libzelqa_http_curl", "libzelqa_secret_service"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(text.find(library), std::string::npos);
  }
}

}  // namespace
}  // namespace zelqa::os
