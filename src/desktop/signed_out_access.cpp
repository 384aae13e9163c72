/*
 * Answers each access check with the same sign-in error, reading neither the account folder nor
 * the authorization, so no user record comes out of it.
 */
#include "desktop/signed_out_access.h"

namespace zelqa::desktop {

base::Result<records::User> SignedOutAccessCheck::ensure_hub_access(const std::filesystem::path&,
                                                                    std::string_view) {
  return base::fail(kSignInRequiredText);
}

void SignedOutAccessCheck::log_account_access(const std::filesystem::path&, const records::User&,
                                              std::string_view) {}

}  // namespace zelqa::desktop
