#include "account/access_log.h"

#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/account_context.h"
#include "base/atomic_file.h"

namespace zelqa::account {
namespace {

std::uint64_t now_unix_seconds(const base::Clock& clock) {
  const std::int64_t seconds = clock.unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

void log_account_access(const AccountContext& context, const std::filesystem::path& account_folder,
                        const records::User& user, std::string_view action) {
  const auto folder = account_folder / "logs";
  // Keys in ascending order (nlohmann::json keeps them sorted). Text that is
  // not UTF-8 is written with U+FFFD rather than dropping the line.
  const nlohmann::json line = {{"action", std::string(action)},
                               {"event", "authorized_request"},
                               {"time", now_unix_seconds(context.clock())},
                               {"user", user.id}};
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // One append in append mode: concurrent writers never interleave their lines.
  // The folder is made when the first append finds it missing.
  const auto file = folder / "account-access.jsonl";
  if (base::append_line(file, text)) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return;
  (void)base::append_line(file, text);
}

}  // namespace zelqa::account
