// The account root of this start: the folder under which everything of the
// account lives.
#pragma once

#include <filesystem>

namespace zelqa::account {

// The signed-in account's profile folder ("accounts/profiles/<hub hash>/<user
// id>" under the account home) when a session can be read, else
// "accounts/locked" under the account home. The caller creates it.
std::filesystem::path current_profile_dir();

// "accounts/locked" under `account_home`: the folder of a start with nobody
// signed in.
std::filesystem::path locked_profile_dir(const std::filesystem::path& account_home);

}  // namespace zelqa::account
