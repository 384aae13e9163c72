// The account home: the folder under which the sign-in state lives. The
// desktop process fixes it once (to its data home); the auxiliary processes
// find it through the environment on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace zelqa::account {

// Sets the account home for this process. Only the first call counts, also
// when it passes nothing; safe from any thread.
void init_account_home(std::optional<std::filesystem::path> folder);

// The folder set by `init_account_home`; else ZELQA_ACCOUNT_HOME; else
// "Kavrel" in the profile folder named by USERPROFILE or HOME; else the
// relative path "Kavrel". Not created here.
std::filesystem::path account_home_dir();

// The files under the account home that the access check looks at on every
// request.
struct AccountHomeFiles {
  std::filesystem::path home;
  std::filesystem::path hub_config;         // "accounts/hub.json"
  std::filesystem::path session_stamp;      // "accounts/session-stamp"
  std::filesystem::path signed_out_marker;  // "accounts/logged-out"
};
// Those of `home`, joined once for each home on each thread (joining paths
// costs more than looking at a file). Valid until this thread asks for
// another home.
const AccountHomeFiles& account_home_files(const std::filesystem::path& home);

// The account folder of a signed-in user: "accounts/profiles", the SHA-256 hex
// of the validated hub address, and the user id as a lower-case hyphenated
// UUID, under the account home.
base::Result<std::filesystem::path> account_profile_dir(const std::filesystem::path& account_home,
                                                        std::string_view hub,
                                                        std::string_view user_id);

}  // namespace zelqa::account
