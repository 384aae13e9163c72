#include "account/current_profile.h"

#include "account/account_home.h"

namespace zelqa::account {

std::filesystem::path current_profile_dir() {
  // The signed-in account's folder (`account_profile_dir` of the stored
  // session's hub and user) comes with the session store; until it is wired
  // in, nobody is signed in.
  return account_home_dir() / "accounts/locked";
}

}  // namespace zelqa::account
