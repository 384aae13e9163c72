/*
 * Settles the data home first, then the login, then the account's folders; each step builds on the
 * state the one before it left.
 */
#include "desktop/app_paths_setup.h"

#include "account/account_home.h"
#include "account/current_profile.h"
#include "account/login_restore.h"
#include "os/profile_dir.h"

namespace zelqa::desktop {

base::Result<app::AppPaths> resolve_app_paths(account::AccountContext& account) {
  std::filesystem::path home;
  if (auto from_env = app::home_from_env()) {
    home = *from_env;
  } else {
    auto profile = os::profile_dir();
    if (!profile) return base::fail("home dir: " + profile.error().message);
    home = app::home_in_profile(*profile);
  }
  home = app::strip_verbatim_prefix(home);

  account::init_account_home(home);
  if (auto restored = account::restore_login_at_startup(account); !restored) {
    return base::fail("无法初始化安全登录，请检查用户目录权限: " + restored.error().message);
  }
  // Read only after the restore, since which profile is current depends on whether a login came
  // back.
  auto paths = app::derive_app_paths(account::current_profile_dir());
  app::create_app_folders(paths);
  return paths;
}

}  // namespace zelqa::desktop
