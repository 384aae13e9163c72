#include "account/hub_admin.h"

#include <string>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/hub_address.h"
#include "account/hub_services.h"

namespace zelqa::account {

base::Result<void> hub_admin_open(AccountContext& context, const std::filesystem::path& account_root,
                                  const std::function<base::Result<void>(std::string_view url)>& open_url) {
  TRY_ASSIGN(const records::User user, ensure_hub_access(context, account_root, ""));
  if (user.role != "admin") return base::fail("仅管理员可以打开管理后台");
  // The configured address is checked like every service address, so that a
  // tampered "accounts/hub.json" cannot make the program open an odd link.
  TRY_ASSIGN(const std::string hub, validate_service_address(read_hub_config()));
  const std::string url = hub + std::string(kHubAdminConsolePath);
  if (!open_url(url)) return base::fail("无法打开管理后台");
  return base::ok();
}

}  // namespace zelqa::account
