// What "--auth-serve" reads from its caller: request lines of at most 256
// bytes, each a JSON object {"requestId": N}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::account {

// A request line is at most this long, its line feed included.
inline constexpr std::size_t kAuthServeMaxLineBytes = 256;

// Lines from a file descriptor, never reading more than one read past the
// longest allowed line before giving up on it.
class AuthServeLineReader {
 public:
  explicit AuthServeLineReader(int fd) : fd_(fd) {}

  // The next line with its "\n"; nothing at the end of input, on a read
  // failure, for a line longer than allowed, or for input that ends inside
  // a line.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffered_;
};

// The request's `requestId` when the line is a JSON object holding a
// non-negative integer there.
std::optional<std::uint64_t> auth_serve_request_id(std::string_view line);

}  // namespace zelqa::account
