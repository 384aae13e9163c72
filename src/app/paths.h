// The data home and the six folders of the current account under it.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::app {

// The per-account folders: everything of one account lives under `root`.
struct AppPaths {
  std::filesystem::path root;       // the account root
  std::filesystem::path dsh_home;   // the agent shell's home
  std::filesystem::path bioenv;     // the local analysis environment
  std::filesystem::path workspace;
  std::filesystem::path skills;     // inside the agent shell's home
  std::filesystem::path logs;
};

// The six folders derived from the account root.
AppPaths derive_app_paths(const std::filesystem::path& root);

// Creates the six folders with their parents, in declaration order. A folder
// that cannot be created is left to whoever writes into it later.
void create_app_folders(const AppPaths& paths);

// One object of six texts, keys in byte order ("bioenv", "dshHome", "logs",
// "root", "skills", "workspace").
nlohmann::json app_paths_json(const AppPaths& paths);

// The path without a leading "\\?\" (the extended-length prefix of Windows
// paths, which a home variable may carry); otherwise unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// The data home named by the environment: ZELQA_HOME, else KAVREL_HOME, used
// unchanged. A variable set to the empty text counts as not set.
std::optional<std::filesystem::path> home_from_env();

// The data home inside a profile folder: "Kavrel" when any entry of that name
// exists there (even a file), else "Zelqa".
std::filesystem::path home_in_profile(const std::filesystem::path& profile);

// The data home: the environment's choice, else inside the profile folder
// named by USERPROFILE or HOME; fails with "home directory" when none of the
// four variables is set. Not created here.
base::Result<std::filesystem::path> resolve_home();

}  // namespace zelqa::app
