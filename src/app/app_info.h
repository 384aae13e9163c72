// `app_info`: what the front end is running in — the program's and the agent
// shell's versions, the platform and the account's folders.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "app/paths.h"

namespace zelqa::app {

// The platform as the front end knows it; anything but "win32" makes it use
// "/" as the path separator.
inline constexpr std::string_view kAppPlatform = "linux";
// Names the window shell that hosts the front end; the front end ignores it.
inline constexpr std::string_view kAppRuntime = "webkitgtk";

// Writes "app_info called" to the trace log and answers one object, keys in
// byte order: `dark` (false), `dshVersion`, `paths`, `platform`, `runtime`,
// `version`. Never fails.
nlohmann::json app_info(const AppPaths& paths, std::string_view dsh_version, std::string_view version);

}  // namespace zelqa::app
