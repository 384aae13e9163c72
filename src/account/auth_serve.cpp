#include "account/auth_serve.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "account/account_context.h"
#include "account/auth_check.h"
#include "base/json_strict.h"
#include "os/pipe_io.h"

namespace zelqa::account {
namespace {

using nlohmann::json;

// A request line is at most this long, its line feed included.
constexpr std::size_t kMaxLineBytes = 256;

// Lines from standard input, never reading more than one byte past the
// longest allowed line before giving up on it.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its "\n"; nothing at the end of input, on a read
  // failure, for a line longer than allowed, or for input that ends inside
  // a line.
  std::optional<std::string> next() {
    for (;;) {
      const auto newline = buffered_.find('\n');
      if (newline != std::string::npos) {
        if (newline + 1 > kMaxLineBytes) return std::nullopt;
        std::string line = buffered_.substr(0, newline + 1);
        buffered_.erase(0, newline + 1);
        return line;
      }
      if (buffered_.size() > kMaxLineBytes) return std::nullopt;
      char chunk[512];
      auto n = os::read_some(fd_, chunk);
      if (!n || *n == 0) return std::nullopt;
      buffered_.append(chunk, *n);
    }
  }

 private:
  int fd_;
  std::string buffered_;
};

// The request's `requestId` when the line is a JSON object holding a
// non-negative integer there.
std::optional<std::uint64_t> request_id(const std::string& line) {
  auto value = base::parse_json_strict(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("requestId");
  if (it == value->end()) return std::nullopt;
  return base::json_integer<std::uint64_t>(*it);
}

}  // namespace

int auth_serve_main() {
  const std::jthread transport = load_hub_transport_meanwhile();
  AccountContext context;
  const auto profile_folder = checked_profile_folder();
  LineReader input(STDIN_FILENO);
  while (auto line = input.next()) {
    const auto id = request_id(*line);
    if (!id) break;
    auto report = auth_check_report(context, profile_folder);
    json answer = report ? auth_success_object(*report) : auth_error_report(report.error().message);
    answer["requestId"] = *id;
    // Written whole before the next request is read; a closed output ends the loop.
    if (!os::write_all(STDOUT_FILENO, output_line(answer))) break;
  }
  return 0;
}

}  // namespace zelqa::account
