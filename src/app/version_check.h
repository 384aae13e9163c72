// After the program's version changed, the web views' caches and the agent
// shell's session project cache may hold what the old version left, so they
// are cleared once and the new version recorded in ".app-version".
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "app/paths.h"

namespace zelqa::app {

inline constexpr const char* kAppVersionFileName = ".app-version";
inline constexpr const char* kSessionProjectCacheFileName = "session_projcache.json";

// The three web-view cache folders under the application's local data folder.
std::vector<std::filesystem::path> webview_cache_folders(const std::filesystem::path& local_data_dir);

// Reads ".app-version" in the account root (missing or unreadable: empty),
// trims white space and compares it with `version`. When they differ: deletes
// each of `cache_folders` with its content, then "session_projcache.json" in
// the "storages" folder of dshHome, then writes `version` (no line end) to
// ".app-version"; every failure is ignored. True when the version changed.
bool version_check(const AppPaths& paths, std::string_view version,
                   const std::vector<std::filesystem::path>& cache_folders);

}  // namespace zelqa::app
