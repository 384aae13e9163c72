// The access check of the command gate until sign-in is wired in: nobody is
// signed in, so every command that needs an account is refused as signed out.
#pragma once

#include "app/command_gate.h"

namespace zelqa::desktop {

inline constexpr const char* kSignInRequiredText = "UNAUTHORIZED: 请登录";

class SignedOutAccessCheck final : public app::AccessCheck {
 public:
  base::Result<records::User> ensure_hub_access(const std::filesystem::path& account_root,
                                                std::string_view authorization) override;
  // Nobody passes the check, so there is never an access to log.
  void log_account_access(const std::filesystem::path& account_root, const records::User& user,
                          std::string_view command) override;
};

}  // namespace zelqa::desktop
