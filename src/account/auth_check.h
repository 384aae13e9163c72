// The account check that the agent shell and the company-model bridge run
// through this executable ("--auth-check"), and the two answer objects that
// every account-check mode writes: the success object and the error object,
// whose message is a fixed text per error code, never the error text itself.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "base/result.h"

namespace zelqa::account {

// The profile folder the modes check: KAVREL_HOME taken whole, or the empty
// path (no account's folder) when it is not set.
std::filesystem::path checked_profile_folder();

// The access check for `profile_folder` with no authorization, bracketed by
// two reads of the account's references that must agree (no sign-in or
// account change during the check). Answers those references.
base::Result<HubAccountRefs> auth_check_report(AccountContext& context, const std::filesystem::path& profile_folder);

// {"accountRef","capabilities":["tool-use"],"ok":true,"protocolVersion":1,
//  "sessionEpoch","validForMs":1000}
nlohmann::json auth_success_object(const HubAccountRefs& refs);

// {"error":{"code","message","retryable","status"},"ok":false}, chosen by the
// code before the first ":" of `error_text`.
nlohmann::json auth_error_report(std::string_view error_text);

// The object as one compact line with its members in ascending order.
std::string output_line(const nlohmann::json& object);

// Loads the HTTP transport (libcurl and the libraries behind it) on a thread
// of its own while the stored session is read from the keyring, so that the
// loading and the keyring's answers overlap; nothing when the sign-out marker
// says the hub will not be asked. Joined when dropped.
std::jthread load_hub_transport_meanwhile();

// Entry of "--auth-check", with an account context of its own: one line on
// standard output; 0 after a success line, 1 after an error line.
int auth_check_main();

}  // namespace zelqa::account
