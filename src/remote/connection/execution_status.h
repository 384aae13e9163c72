// The status reply that every request of the remote execution protocol ends
// with, and its parser. The server prints, each line ended by a line feed:
//
//   ZELQA_EXECUTION_V1
//   <state>
//   <exit code, may be empty>
//   <pid, may be empty>
//   <execution folder>
//   <base64 of the first MiB of stdout.log, one line>
//   <base64 of the first MiB of stderr.log, one line>
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::connection {

inline constexpr std::string_view kExecutionMarker = "ZELQA_EXECUTION_V1";
inline constexpr char kStatusInvalidText[] = "任务状态响应无效";
inline constexpr char kStatusIncompleteText[] = "任务状态响应不完整";
inline constexpr char kStatusStateText[] = "任务状态或退出码无效";
inline constexpr char kStatusLogText[] = "任务日志响应无效";

// The base64 length of exactly 1 MiB, the most of a log that one reply carries:
// a log piece this long may have been cut.
inline constexpr std::size_t kFullLogPieceChars = 1'398'104;

struct ExecutionStatus {
  std::optional<std::int32_t> exit_code;
  std::string execution_id;
  std::string log_directory;
  bool output_truncated = false;
  std::optional<std::uint64_t> pid;
  std::string state;
  std::string stderr_text;
  std::string stdout_text;

  friend bool operator==(const ExecutionStatus&, const ExecutionStatus&) = default;
};

// {"executionId", "exitCode", "logDirectory", "outputTruncated", "pid",
// "state", "stderr", "stdout"}, in that (byte) order; absent values as null.
nlohmann::json execution_status_json(const ExecutionStatus& status);

// Reads the reply that follows the first "ZELQA_EXECUTION_V1\n" in `reply`
// (a login banner before it is ignored), for the execution `execution_id`.
// Errors: no marker line, fewer than six pieces after it, an unknown state or
// "finished" without a 32-bit exit code, a log piece that is not canonical
// padded base64 (the four texts above, in that order of checking).
base::Result<ExecutionStatus> parse_execution_status(std::string_view execution_id,
                                                     std::string_view reply);

}  // namespace zelqa::remote::connection
