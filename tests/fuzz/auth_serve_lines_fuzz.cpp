// "--auth-serve"'s reading of its caller's requests, on any input: the lines
// read are the input's whole lines in order, each of at most 256 bytes with
// its line feed, ending at the first longer or unfinished one; a request id
// that reads is the non-negative whole `requestId` of a JSON object.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "account/auth_serve_input.h"
#include "base/json_strict.h"
#include "fuzz_check.h"
#include "fuzz_pipe.h"

namespace {

using namespace zelqa;

std::vector<std::string> expected_lines(std::string_view input) {
  std::vector<std::string> lines;
  for (std::size_t feed; (feed = input.find('\n')) != std::string_view::npos;
       input.remove_prefix(feed + 1)) {
    if (feed + 1 > account::kAuthServeMaxLineBytes) break;
    lines.emplace_back(input.substr(0, feed + 1));
  }
  return lines;
}

void check_request_id(const std::string& line) {
  const auto id = account::auth_serve_request_id(line);
  if (!id) return;
  const auto value = base::parse_json_strict(line);
  ZELQA_FUZZ_CHECK(value && value->is_object(), "a request is a JSON object");
  const auto& member = (*value)["requestId"];
  ZELQA_FUZZ_CHECK(member.is_number_integer() || member.is_number_float(),
                   "a request id is a number");
  ZELQA_FUZZ_CHECK(member == *id, "the request id is the line's own");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  std::vector<std::string> lines;
  fuzz::read_through_pipe(input, [&lines](os::UniqueFd pipe) {
    account::AuthServeLineReader reader(pipe.get());
    // Bounded by the input: every line read takes at least its line feed.
    while (auto line = reader.next()) lines.push_back(std::move(*line));
  });
  ZELQA_FUZZ_CHECK(lines == expected_lines(input), "the lines read are the input's whole lines");
  for (const std::string& line : lines) {
    ZELQA_FUZZ_CHECK(line.size() <= account::kAuthServeMaxLineBytes && line.ends_with('\n'),
                     "a line is at most 256 bytes with its feed");
    check_request_id(line);
  }
  return 0;
}
