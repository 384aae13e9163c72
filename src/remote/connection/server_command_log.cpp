#include "remote/connection/server_command_log.h"

#include <algorithm>
#include <system_error>

#include "base/atomic_file.h"

namespace zelqa::remote::connection {

base::Result<void> append_server_command_log(ServerCommandLog& log,
                                             const std::filesystem::path& home,
                                             ServerCommandRecord record) {
  try {
    auto hold = log.lock_.take();
    if (hold.broken()) return base::fail(kServerLogUnavailableText);
    const auto folder = home / "logs";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return base::fail(kServerLogWriteText);
    record["time"] = static_cast<std::uint64_t>(std::max<std::int64_t>(log.clock_.unix_ms(), 0));
    // Text that is not UTF-8 is written as U+FFFD rather than losing the line.
    const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!base::append_line(folder / "server-commands.jsonl", line))
      return base::fail(kServerLogWriteText);
    return base::ok();
  } catch (...) {
    // The hold marked the lock broken as the exception left it.
    return base::fail(kServerLogWriteText);
  }
}

}  // namespace zelqa::remote::connection
