// The check that a project's work still belongs to the account that started
// it: the research hand-off runs it before, during and after its work.
#pragma once

#include <string_view>

#include "account/account_context.h"
#include "app/paths.h"
#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::app {

inline constexpr std::string_view kProjectAccountChangedText = "登录已变化，请重新打开项目后再交接";

// The access check on the account folder (no authorization named; its text
// is returned unchanged), then the signed-in user's id compared with
// `user`'s byte for byte.
base::Result<void> ensure_same_project_account(account::AccountContext& context, const AppPaths& paths,
                                               const records::User& user);

}  // namespace zelqa::app
