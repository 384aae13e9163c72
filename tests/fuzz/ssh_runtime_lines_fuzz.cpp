// The SSH runtime's reading of the client script's pool output, on any bytes
// the script could print: the lines forwarded are exactly the input's lines
// (line ends removed, up to the first that is not UTF-8), and each line's
// reply is its JSON value, or the text of its "error" member, as the design
// gives it; a line that is no JSON is refused.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_pipe.h"
#include "os/child_channel.h"
#include "os/child_output.h"
#include "remote/connection/ssh_runtime.h"

namespace {

using namespace zelqa;
using nlohmann::json;

void check_reply_line(const std::string& line) {
  json reply = json::parse(line, nullptr, false);
  if (reply.is_discarded()) return;
  const json copy = reply;
  const auto result = remote::connection::runtime_reply_result(std::move(reply));
  const bool is_error = copy.is_object() && copy.contains("error") && copy["error"].is_string();
  if (is_error) {
    ZELQA_FUZZ_CHECK(!result && result.error().message == copy["error"].get<std::string>(),
                     "a reply's error text is the call's error");
  } else {
    ZELQA_FUZZ_CHECK(result && *result == copy, "any other reply is the call's value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  auto channel = os::make_channel<std::string>();
  auto& receiver = channel.second;
  fuzz::read_through_pipe(input, [&channel](os::UniqueFd pipe) {
    os::forward_lines_capped(std::move(pipe), std::move(channel.first));
  });
  std::vector<std::string> lines;
  while (auto line = receiver.recv()) lines.push_back(std::move(*line));
  ZELQA_FUZZ_CHECK(lines == fuzz::expected_forwarded_lines(input),
                   "the lines forwarded are the input's lines");
  for (const std::string& line : lines) check_reply_line(line);
  return 0;
}
