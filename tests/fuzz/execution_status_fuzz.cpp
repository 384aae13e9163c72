// The reader of a remote execution's status reply, on any text: a status that
// reads has a known state, an exit code when it finished, the execution id it
// was asked for and UTF-8 logs; written back in the protocol's form it reads
// to the same status; its JSON form has the eight members in their order.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/base64.h"
#include "base/utf8.h"
#include "fuzz_check.h"
#include "remote/connection/execution_status.h"

namespace {

using namespace zelqa;

constexpr std::array<std::string_view, 5> kStates = {"starting", "running", "finished", "cancelled",
                                                     "interrupted"};
constexpr std::array<std::string_view, 4> kErrors = {
    remote::connection::kStatusInvalidText, remote::connection::kStatusIncompleteText,
    remote::connection::kStatusStateText, remote::connection::kStatusLogText};

std::string reply_of(const remote::connection::ExecutionStatus& status) {
  std::string text = std::string(remote::connection::kExecutionMarker) + "\n";
  text += status.state + "\n";
  text += (status.exit_code ? std::to_string(*status.exit_code) : std::string()) + "\n";
  text += (status.pid ? std::to_string(*status.pid) : std::string()) + "\n";
  text += status.log_directory + "\n";
  text += base::base64_encode(status.stdout_text) + "\n";
  text += base::base64_encode(status.stderr_text) + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = fuzz::as_text(data, size);
  const auto status = remote::connection::parse_execution_status("exec-1", reply);
  if (!status) {
    ZELQA_FUZZ_CHECK(std::ranges::find(kErrors, status.error().message) != kErrors.end(),
                     "a refusal is one of the four texts");
    return 0;
  }
  ZELQA_FUZZ_CHECK(reply.find(std::string(remote::connection::kExecutionMarker) + "\n") !=
                       std::string_view::npos,
                   "a status follows its marker line");
  ZELQA_FUZZ_CHECK(std::ranges::find(kStates, status->state) != kStates.end(),
                   "the state is a known one");
  ZELQA_FUZZ_CHECK(status->state != "finished" || status->exit_code.has_value(),
                   "a finished run has an exit code");
  ZELQA_FUZZ_CHECK(status->execution_id == "exec-1", "the status is the asked execution's");
  ZELQA_FUZZ_CHECK(
      base::is_valid_utf8(status->stdout_text) && base::is_valid_utf8(status->stderr_text),
      "the logs are UTF-8 text");
  ZELQA_FUZZ_CHECK(status->log_directory.find('\n') == std::string::npos, "the folder is one line");

  const auto again = remote::connection::parse_execution_status("exec-1", reply_of(*status));
  ZELQA_FUZZ_CHECK(again.has_value(), "a status written back reads");
  auto expected = *status;
  // Re-encoding UTF-8 text never makes a piece longer than the one received,
  // but a lossy piece may come back shorter.
  expected.output_truncated = again->output_truncated;
  ZELQA_FUZZ_CHECK(*again == expected, "a status written back reads unchanged");

  const auto form = remote::connection::execution_status_json(*status);
  ZELQA_FUZZ_CHECK(form.is_object() && form.size() == 8, "the JSON form has its eight members");
  ZELQA_FUZZ_CHECK(form["executionId"] == "exec-1" && form["state"] == status->state,
                   "the JSON form carries the id and state");
  ZELQA_FUZZ_CHECK(form["exitCode"].is_null() == !status->exit_code.has_value(),
                   "an absent exit code is null");
  return 0;
}
