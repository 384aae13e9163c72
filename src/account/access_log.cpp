#include "account/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "account/account_context.h"
#include "base/file_identity.h"

namespace zelqa::account {
namespace {

std::uint64_t now_unix_seconds(const base::Clock& clock) {
  const std::int64_t seconds = clock.unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

int open_for_append(const std::filesystem::path& file) {
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

// One write call: in append mode the kernel places it whole at the end, so
// concurrent writers never interleave their lines. A short write (a full
// disk) is not continued, since the rest would land after other lines.
bool append_once(int fd, std::string_view entry) {
  ssize_t n;
  do {
    n = ::write(fd, entry.data(), entry.size());
  } while (n < 0 && errno == EINTR);
  return n >= 0 && static_cast<std::size_t>(n) == entry.size();
}

// `text` as a JSON string, written as the compact writer writes it; text
// that is not UTF-8 gets U+FFFD rather than dropping the line.
void append_json_string(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void log_account_access(AccountContext& context, const std::filesystem::path& account_folder,
                        const records::User& user, std::string_view action) {
  // The compact object with its keys in ascending order, written directly.
  std::string text = R"({"action":)";
  append_json_string(text, action);
  text += R"(,"event":"authorized_request","time":)";
  text += std::to_string(now_unix_seconds(context.clock()));
  text += R"(,"user":)";
  append_json_string(text, user.id);
  text += "}\n";
  auto& log = context.access_log();
  std::lock_guard lock(log.mutex);
  // The file kept open while the path still names it: one look at the path's
  // metadata instead of an open and a close. A log moved away, removed or
  // replaced is opened anew, and made again when missing.
  if (log.fd >= 0 && log.account_folder.native() == account_folder.native()) {
    const auto named = base::file_identity(log.file);
    if (named && named->device == log.device && named->inode == log.inode) {
      (void)append_once(log.fd, text);
      return;
    }
  }
  if (log.fd >= 0) {
    ::close(log.fd);
    log.fd = -1;
  }
  const auto folder = account_folder / "logs";
  const auto file = folder / "account-access.jsonl";
  int fd = open_for_append(file);
  if (fd < 0 && errno == ENOENT) {
    // The folder is made when the first append finds it missing.
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return;
    fd = open_for_append(file);
  }
  if (fd < 0) return;
  const auto opened = base::file_identity(fd);
  (void)append_once(fd, text);
  if (!opened) {
    ::close(fd);
    return;
  }
  log.account_folder = account_folder;
  log.file = file;
  log.fd = fd;
  log.device = opened->device;
  log.inode = opened->inode;
}

}  // namespace zelqa::account
