// The account's access log: one line per command that the signed-in account
// was allowed to run, in "logs/account-access.jsonl" of the account folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "records/hub_account.h"

namespace zelqa::account {

// Appends {"action","event":"authorized_request","time","user"} (the user's
// id) to the log of `account_folder`, creating the folder and file when
// missing. Never fails: a log that cannot be written must not stop the work.
void log_account_access(const std::filesystem::path& account_folder, const records::User& user,
                        std::string_view action);

// The clock whose wall time stamps the lines; the system's unless a test
// installs another (nullptr restores the system's).
void set_access_log_clock(std::shared_ptr<base::Clock> clock);

}  // namespace zelqa::account
