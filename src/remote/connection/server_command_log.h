// The account's server command log, "logs/server-commands.jsonl" under the
// account home: the audit trail of every request that reaches a server (see
// server_request.h). Lines are only ever appended; this program never reads,
// rotates or trims the file.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "remote/connection/breakable_lock.h"

namespace zelqa::remote::connection {

inline constexpr char kServerLogUnavailableText[] = "服务器操作日志不可用";
inline constexpr char kServerLogWriteText[] = "无法保存服务器操作日志";

// One line of the log: a JSON object whose members (written in byte order of
// their keys) depend on its "event"; see server_request.h.
using ServerCommandRecord = nlohmann::json;

// The log's lock and clock. One per process (the desktop and the tool server
// each build their own), held only while one line is appended, so the lines
// of concurrent requests never interleave. A holder that ends by an exception
// breaks the lock for the rest of the process: a line may be half written.
class ServerCommandLog {
 public:
  explicit ServerCommandLog(const base::Clock& clock = base::SystemClock::instance())
      : clock_(clock) {}
  ServerCommandLog(const ServerCommandLog&) = delete;
  ServerCommandLog& operator=(const ServerCommandLog&) = delete;

  // The clock of the lines' "time" and of the requests' elapsed time.
  const base::Clock& clock() const { return clock_; }

 private:
  friend base::Result<void> append_server_command_log(ServerCommandLog& log,
                                                      const std::filesystem::path& home,
                                                      ServerCommandRecord record);
  const base::Clock& clock_;
  BreakableLock lock_;
};

// Sets the record's "time" (milliseconds since 1970, 0 for an earlier clock)
// and appends it as one compact line with one append-mode write, creating
// "logs" and the file when missing. Errors: kServerLogUnavailableText once
// the lock is broken, kServerLogWriteText for any folder or file failure.
base::Result<void> append_server_command_log(ServerCommandLog& log,
                                             const std::filesystem::path& home,
                                             ServerCommandRecord record);

}  // namespace zelqa::remote::connection
