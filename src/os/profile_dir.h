// The user's profile folder: this platform's stand-in for the known folder
// "Profile" is the home folder that the password database records for the
// user running the process.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"

namespace zelqa::os {

// The home folder of the current user from the password database.
base::Result<std::filesystem::path> profile_dir();

// The profile folder as the environment names it: USERPROFILE, else HOME.
// A variable set to the empty text counts as not set.
std::optional<std::filesystem::path> profile_dir_from_env();

}  // namespace zelqa::os
