/*
 * Cuts request lines out of a byte stream and takes the id from each; bytes read past a line feed
 * stay buffered for the next call.
 */
#include "account/auth_serve_input.h"

#include "base/json_strict.h"
#include "os/pipe_io.h"

namespace zelqa::account {

std::optional<std::string> AuthServeLineReader::next() {
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      // The line feed counts: 255 bytes and a line feed make 256 and pass, one more byte ends the
      // reading.
      if (newline + 1 > kAuthServeMaxLineBytes) return std::nullopt;
      std::string line = buffered_.substr(0, newline + 1);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (buffered_.size() > kAuthServeMaxLineBytes) return std::nullopt;
    char chunk[512];
    auto n = os::read_some(fd_, chunk);
    if (!n || *n == 0) return std::nullopt;
    buffered_.append(chunk, *n);
  }
}

std::optional<std::uint64_t> auth_serve_request_id(std::string_view line) {
  auto value = base::parse_json_strict(line);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("requestId");
  if (it == value->end()) return std::nullopt;
  return base::json_integer<std::uint64_t>(*it);
}

}  // namespace zelqa::account
