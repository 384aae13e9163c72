// An auxiliary mode never maps GTK or WebKitGTK: only the desktop loads the
// window shell's module.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/zelqa_exe.h"
#include "testing/wait_limit.h"

extern char** environ;

namespace zelqa::shell {
namespace {

// "--platform-mcp", running and waiting on its open standard input, has no
// GTK, GDK or WebKit library in its memory map.
TEST(AuxiliaryMode, PlatformMcpDoesNotLoadGtk) {
  int in_pipe[2];
  ASSERT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string exe = testing::zelqa_exe();
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--platform-mcp"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);

  // Bounded wait until the mode has started and waits on its input.
  std::string maps;
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream text;
    text << in.rdbuf();
    maps = text.str();
    if (i >= 10 && maps.find("libc.so") != std::string::npos) break;
  }
  int status = 0;
  const bool still_running = waitpid(pid, &status, WNOHANG) == 0;
  close(in_pipe[1]);
  if (still_running) {
    for (int i = 0; i < 250 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  ASSERT_TRUE(still_running) << "the mode ended before its memory map could be read";
  ASSERT_NE(maps.find("libc.so"), std::string::npos);
  for (const char* library : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libzelqa_shell_gtk"}) {
    SCOPED_TRACE(library);
    EXPECT_EQ(maps.find(library), std::string::npos);
  }
}

}  // namespace
}  // namespace zelqa::shell
