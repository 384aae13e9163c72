#include "account/current_profile.h"

#include "account/account_home.h"
#include "account/session_store.h"

namespace zelqa::account {

std::filesystem::path current_profile_dir() {
  const auto home = account_home_dir();
  // A session that cannot be read (signed out, none stored, unreadable) or
  // that names an invalid hub leaves the process without an account's folder.
  if (const auto session = read_hub_session()) {
    if (auto profile = account_profile_dir(home, session->hub, session->user.id)) return std::move(*profile);
  }
  return locked_profile_dir(home);
}

std::filesystem::path locked_profile_dir(const std::filesystem::path& account_home) {
  return account_home / "accounts/locked";
}

}  // namespace zelqa::account
