// The command that opens the hub's administration console in the browser,
// for an account whose role is "admin".
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace zelqa::account {

// Checks the signed-in account of `account_root`, then opens the configured
// hub address followed by "/admin/" with `open_url`. Only a hub address that
// passes the service-address check is opened.
class AccountContext;

base::Result<void> hub_admin_open(AccountContext& context, const std::filesystem::path& account_root,
                                  const std::function<base::Result<void>(std::string_view url)>& open_url);

}  // namespace zelqa::account
