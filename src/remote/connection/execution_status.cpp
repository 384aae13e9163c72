/*
 * Turns a server's status reply into an `ExecutionStatus`, and such a status into JSON. Parsing
 * finds the marker line, splits the rest at line feeds and reads the pieces by position, checking
 * state and exit code before it decodes the two logs. The number readers share one bounded digit
 * loop and answer nullopt for bad text, which leaves the parser to decide whether that is an
 * error.
 */
#include "remote/connection/execution_status.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "app/local_path.h"
#include "base/base64.h"

namespace zelqa::remote::connection {
namespace {

// Compared exactly, so "Running" or a state with a trailing carriage return is refused.
constexpr std::array<std::string_view, 5> kStates = {"starting", "running", "finished", "cancelled",
                                                     "interrupted"};

// Digits alone after an optional sign, as a value of at most `limit`;
// nullopt for anything else (no digits, another character, too large).
std::optional<std::uint64_t> read_magnitude(std::string_view digits, std::uint64_t limit) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit > limit without computing the product, which could wrap. With limit
    // 2147483647 and value 214748364, digit 7 gives the bound 214748364 and passes, while digit 8
    // gives 214748363 and is refused.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// An optional "+" or "-", then digits; the value must fit 32 signed bits.
std::optional<std::int32_t> read_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // The negative range reaches one further: "-2147483648" is accepted, "2147483648" is not.
  const auto magnitude = read_magnitude(text, negative ? kMax + 1 : kMax);
  if (!magnitude) return std::nullopt;
  // The sign is applied in 64 bits, since 2147483648 has no positive 32-bit form.
  return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(*magnitude)
                                            : static_cast<std::int64_t>(*magnitude));
}

// An optional "+", then digits; the value must fit 64 unsigned bits.
std::optional<std::uint64_t> read_u64(std::string_view text) {
  // A "-" is left in place and then refused as a non-digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return read_magnitude(text, std::numeric_limits<std::uint64_t>::max());
}

// Every piece between line feeds, the one after the last included.
std::vector<std::string_view> pieces_of(std::string_view text) {
  // The pieces are views into `text`, so its bytes must outlive them. "a\nb\n" gives "a", "b" and
  // an empty piece.
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto end = text.find('\n');
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

base::Result<std::string> decode_log(std::string_view piece) {
  auto bytes = base::base64_decode(piece);
  if (!bytes) return base::fail(kStatusLogText);
  return app::lossy_utf8(*bytes);
}

}  // namespace

nlohmann::json execution_status_json(const ExecutionStatus& status) {
  const auto or_null = [](const auto& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  };
  return nlohmann::json{{"exitCode", or_null(status.exit_code)},
                        {"executionId", status.execution_id},
                        {"logDirectory", status.log_directory},
                        {"outputTruncated", status.output_truncated},
                        {"pid", or_null(status.pid)},
                        {"state", status.state},
                        {"stderr", status.stderr_text},
                        {"stdout", status.stdout_text}};
}

base::Result<ExecutionStatus> parse_execution_status(std::string_view execution_id,
                                                     std::string_view reply) {
  const std::string marker_line = std::string(kExecutionMarker) + "\n";
  // The line feed is part of the search, so the marker's name followed by other text on its line
  // does not match.
  const auto at = reply.find(marker_line);
  if (at == std::string_view::npos) return base::fail(kStatusInvalidText);
  const std::vector<std::string_view> pieces = pieces_of(reply.substr(at + marker_line.size()));
  // Pieces past the sixth are ignored, such as the empty one that the reply's last line feed
  // leaves.
  if (pieces.size() < 6) return base::fail(kStatusIncompleteText);

  // Pieces are counted from 1 in the protocol; index 0 here is piece 1.
  const std::string_view state = pieces[0];
  const std::optional<std::int32_t> exit_code = read_i32(pieces[1]);
  // Only "finished" requires a readable exit code; in the other states an empty or malformed one
  // becomes an absent value.
  if (std::ranges::find(kStates, state) == kStates.end() || (state == "finished" && !exit_code))
    return base::fail(kStatusStateText);

  ExecutionStatus status;
  status.state = std::string(state);
  status.exit_code = exit_code;
  // An unreadable pid counts as absent and does not fail the reply.
  status.pid = read_u64(pieces[2]);
  status.log_directory = std::string(pieces[3]);
  status.execution_id = std::string(execution_id);
  TRY_ASSIGN(status.stdout_text, decode_log(pieces[4]));
  TRY_ASSIGN(status.stderr_text, decode_log(pieces[5]));
  // Measured on the base64 text: 1048576 bytes encode to 349526 groups of 4, or 1398104
  // characters. A log of exactly 1 MiB is therefore flagged although nothing may be missing, while
  // one byte less gives 1398100 and is not.
  status.output_truncated =
      pieces[4].size() >= kFullLogPieceChars || pieces[5].size() >= kFullLogPieceChars;
  return status;
}

}  // namespace zelqa::remote::connection
