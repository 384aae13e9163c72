// The "--platform-mcp" mode's input: the line reader hands out exactly the
// lines of its input (without "\n" and a "\r" before it), refuses what is not
// UTF-8 or too long and then stays stopped; the mode answers each request
// (a JSON object with an "id", also one the strict reader refuses) with one
// reply line under the same id, and nothing else.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "fuzz_pipe.h"
#include "mcp_requests.h"
#include "toolserver/mcp_line_reader.h"
#include "toolserver/mcp_request_key.h"
#include "toolserver/platform_mcp.h"

namespace {

using namespace zelqa::toolserver;

void check_reply(std::string_view line) {
  const auto reply = platform_mcp_reply(line);
  const auto request = zelqa::fuzz::expected_request(line);
  ZELQA_FUZZ_CHECK(reply.has_value() == request.has_value(), "exactly the requests are answered");
  if (!reply) return;
  ZELQA_FUZZ_CHECK(reply->ends_with('\n') && reply->find('\n') == reply->size() - 1,
                   "a reply is one line");
  const auto answer = nlohmann::json::parse(*reply, nullptr, /*allow_exceptions=*/false);
  ZELQA_FUZZ_CHECK(answer.is_object() && answer.contains("id"),
                   "a reply is a JSON object with an id");
  ZELQA_FUZZ_CHECK(mcp_request_key(answer["id"]) == request->key,
                   "the reply carries the request's own id");
  ZELQA_FUZZ_CHECK(
      answer.value("jsonrpc", "") == "2.0" && answer["error"].value("code", 0) == -32001,
      "the reply is the fixed error");
}

// Reads `input` with a line limit of `max`, checking each line against the
// input itself.
void read_all(std::string_view input, std::size_t max, bool answer) {
  const int fd = zelqa::fuzz::memory_file("platform-mcp-input", input);
  McpLineReader reader(fd, max);
  std::string line;
  std::size_t at = 0;  // where the next line starts in the input
  LineStatus status;
  while ((status = reader.next(line)) == LineStatus::Line) {
    const std::size_t newline = input.find('\n', at);
    std::string_view expected =
        input.substr(at, newline == std::string_view::npos ? input.npos : newline - at);
    if (newline != std::string_view::npos && expected.ends_with('\r')) expected.remove_suffix(1);
    ZELQA_FUZZ_CHECK(line == expected, "a line is the input up to its line end");
    ZELQA_FUZZ_CHECK(line.size() <= max, "no line is longer than the limit");
    ZELQA_FUZZ_CHECK(zelqa::base::is_valid_utf8(line), "every line is UTF-8");
    at = newline == std::string_view::npos ? input.size() : newline + 1;
    if (answer) check_reply(line);
  }
  if (status == LineStatus::End) {
    ZELQA_FUZZ_CHECK(at == input.size(), "the end comes after the whole input");
  } else {
    ZELQA_FUZZ_CHECK(status == LineStatus::NotUtf8 || status == LineStatus::TooLong,
                     "a refusal says why");
  }
  for (int i = 0; i < 2; ++i) {
    ZELQA_FUZZ_CHECK(reader.next(line) == status && line.empty(), "a stopped reader stays stopped");
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = zelqa::fuzz::as_text(data, size);
  read_all(input, kPlatformMcpMaxLineBytes, /*answer=*/true);
  // A small limit, so that over-long lines are met too.
  read_all(input, size % 64, /*answer=*/false);
  return 0;
}
