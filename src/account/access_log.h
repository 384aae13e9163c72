// The account's access log: one line per command that the signed-in account
// was allowed to run, in "logs/account-access.jsonl" of the account folder.
#pragma once

#include <filesystem>
#include <string_view>

#include "records/hub_account.h"

namespace zelqa::account {

class AccountContext;

// Appends {"action","event":"authorized_request","time","user"} (the user's
// id) to the log of `account_folder`, creating the folder and file when
// missing. Never fails: a log that cannot be written must not stop the work.
// The context's clock stamps the lines; the context keeps the log open while
// its path names the same file.
void log_account_access(AccountContext& context, const std::filesystem::path& account_folder,
                        const records::User& user, std::string_view action);

}  // namespace zelqa::account
