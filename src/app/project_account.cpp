/*
 * Compares the signed-in user with the one given, after the access check.
 */
#include "app/project_account.h"

#include <string>

#include "account/access_check.h"

namespace zelqa::app {

base::Result<void> ensure_same_project_account(account::AccountContext& context, const AppPaths& paths,
                                               const records::User& user) {
  // A failed check returns here, so the changed-account text appears only when access held.
  TRY_ASSIGN(const records::User signed_in, account::ensure_hub_access(context, paths.root, ""));
  if (signed_in.id != user.id) return base::fail(std::string(kProjectAccountChangedText));
  return base::ok();
}

}  // namespace zelqa::app
