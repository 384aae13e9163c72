#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/settings_store.h"
#include "os/memory_credential_store.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;

// A record large enough that one save takes many system calls.
records::Settings big_settings(const fs::path& workspace, std::string_view theme) {
  records::Settings s = settings_defaults(workspace);
  s.theme = std::string(theme);
  for (int i = 0; i < 400; ++i) {
    records::McpServer server;
    server.name = "tool-" + std::to_string(i) + "-" + std::string(theme);
    server.command = "/usr/bin/node";
    server.args = {"server.js", "--port", std::to_string(4000 + i)};
    server.env = {{"TOKEN_NAME", std::string(64, 'x')}};
    s.mcp_servers.push_back(server);
  }
  return s;
}

// Waits for the child's progress bytes; false when none came in time.
bool wait_for_saves(int fd, int count) {
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  int seen = 0;
  while (seen < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen += static_cast<int>(n);
  }
  return true;
}

// A process killed with SIGKILL while it saves over and over leaves "settings.json" whole: the old record or
// the new one, never a mix or a cut file.
TEST(SettingsStoreCrash, KillDuringSaveLeavesOldOrNewFile) {
  // A sanitizer slows the building of the record many times over but not the
  // file calls, so nearly every kill lands before the save reaches the file.
  ZELQA_SKIP_UNDER_SANITIZER("the kills must land inside the save's file calls");
  testing::TempDir home;
  const fs::path root = home / "root";
  const fs::path workspace = root / "workspace";
  fs::create_directories(workspace);
  const records::Settings first = big_settings(workspace, "first");
  const records::Settings second = big_settings(workspace, "second");
  const std::string first_text = records::settings_to_text(first, records::JsonLayout::Indented);
  const std::string second_text = records::settings_to_text(second, records::JsonLayout::Indented);
  {
    os::MemoryCredentialStore credentials;
    ASSERT_TRUE(SettingsStore(root, workspace, credentials).settings_save(first).has_value());
  }

  constexpr int kRounds = 40;
  int interrupted_saves = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      os::MemoryCredentialStore credentials;
      SettingsStore store(root, workspace, credentials);
      // Bounded even if the parent never kills it.
      for (int i = 0; i < 20000; ++i) {
        if (!store.settings_save(i % 2 == 0 ? second : first)) break;
        if (::write(progress[1], "s", 1) != 1) break;
      }
      ::_exit(0);
    }
    ::close(progress[1]);
    const bool saving = wait_for_saves(progress[0], 1 + round % 7);
    // Lands at a different point of a save each round.
    ::usleep(static_cast<useconds_t>((round * 397) % 3000));
    // Stopped first, so that what it has open at the kill can be looked at: a
    // file being written beside the settings (unnamed until it is whole)
    // shows the kill landed inside a save.
    ::kill(child, SIGSTOP);
    int status = 0;
    ::waitpid(child, &status, WUNTRACED);
    bool inside_a_save = false;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (target.starts_with(root.string() + "/") && target != (root / "settings.json").string()) inside_a_save = true;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(progress[0]);
    ASSERT_TRUE(saving) << "the child made no progress";
    ASSERT_TRUE(WIFSIGNALED(status));

    std::ifstream in(root / "settings.json", std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(text == first_text || text == second_text) << "a broken file of " << text.size() << " bytes";

    // A temporary file left beside it shows the kill landed inside a save too.
    for (const auto& entry : fs::directory_iterator(root)) {
      if (entry.path().filename().string().starts_with(".settings.json.tmp")) {
        inside_a_save = true;
        fs::remove(entry.path());
      }
    }
    if (inside_a_save) ++interrupted_saves;
  }
  EXPECT_GT(interrupted_saves, 0) << "no kill landed inside a save";
  std::cout << "kills inside a save: " << interrupted_saves << " of " << kRounds << "\n";
}

}  // namespace
}  // namespace zelqa::app
