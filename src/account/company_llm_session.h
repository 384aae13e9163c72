// "--company-llm-session": the company-model bridge learns through this mode
// the hub address, the access token and the account references of the
// signed-in account, after the same account check as "--auth-check".
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {

// {"accountRef","hub","sessionEpoch","token"} of the stored session when the
// access check passes for `profile_folder` and it is that session's folder.
class AccountContext;

base::Result<nlohmann::json> company_llm_session_line(AccountContext& context,
                                                      const std::filesystem::path& profile_folder);

// Entry of the run mode, with an account context of its own: one line on standard output; 0 after the session
// line, 1 after an error line.
int company_llm_session_main();

}  // namespace zelqa::account
