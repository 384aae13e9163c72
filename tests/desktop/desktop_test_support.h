// What the desktop tests share: the files and waits of testing/files.h, and a
// private environment for the restart tests.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "os/environment.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace zelqa::desktop {

using testing::eventually;
using testing::read_text;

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
