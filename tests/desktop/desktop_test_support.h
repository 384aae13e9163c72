// What the desktop tests share: reading back the files the program writes,
// waiting for a condition, and a private environment for the restart tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "os/environment.h"
#include "testing/temp_dir.h"

namespace zelqa::desktop {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls `ready` every 50 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready();
}

// The program's data home is `dir`/home; no earlier restart is pending.
inline void use_restart_test_environment(const testing::TempDir& dir) {
  for (const auto& [name, value] : std::map<std::string, std::optional<std::string>>{
           {"ZELQA_HOME", (dir / "home").string()},
           {"KAVREL_HOME", std::nullopt},
           {"ZELQA_ACCOUNT_HOME", std::nullopt},
           {"ZELQA_LOGIN_RESTART", std::nullopt},
           {"ZELQA_SKIP_STARTUP_INTRO", std::nullopt},
           {"XDG_DATA_HOME", (dir / "data").string()},
           {"XDG_CACHE_HOME", (dir / "cache").string()},
           {"NO_AT_BRIDGE", "1"}}) {
    if (value) {
      os::set_env(name, *value);
    } else {
      os::unset_env(name);
    }
  }
}

}  // namespace zelqa::desktop
