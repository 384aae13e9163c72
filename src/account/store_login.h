// Storing a new sign-in: every way of signing in ends here. The hub's sign-in
// reply becomes the stored login of this machine only after the hub has
// confirmed the account with the new token and the credential store has
// given the new session back unchanged.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {

class AccountContext;

// Builds a new session (fresh sign-in epoch) from `reply` for the validated
// hub address `hub`, records the hub in "accounts/hub.json", stores and
// verifies the session, lifts the sign-out marker and forgets the reused
// access-check answer. Blocks on the network and the credential store.
base::Result<void> store_login(AccountContext& context, std::string_view hub, const nlohmann::json& reply, bool resume_on_reopen);

}  // namespace zelqa::account
