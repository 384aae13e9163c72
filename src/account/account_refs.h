// The references through which other processes and records name an account,
// a sign-in and a token without naming them: SHA-256 hex of colon-joined text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelqa::account {

// The account reference: hub address and user id.
std::string account_ref(std::string_view hub, std::string_view user_id);

// One sign-in of an account; a session without epoch counts as "legacy".
std::string session_epoch_ref(std::string_view hub, std::string_view user_id,
                              std::optional<std::string_view> session_epoch);

// One token of one sign-in; a session without epoch counts as "legacy".
std::string session_token_ref(std::string_view hub, std::string_view token,
                              std::optional<std::string_view> session_epoch);

}  // namespace zelqa::account
