/*
 * Turns an errno value into text for the user, and ends the process when an assertion does not
 * hold.
 */
#include "base/result.h"

#include <cstring>

#include <fmt/format.h>

namespace zelqa::base {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not be `buffer`.
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, error_number);
}

void assertion_failed(const char* condition, std::string_view reason, const char* file,
                      int line) {
  // The reason is a string_view, which need not end in a zero byte, so its length goes along as
  // the precision.
  std::fprintf(stderr, "zelqa: assertion failed at %s:%d: %s (%.*s)\n", file, line, condition,
               static_cast<int>(reason.size()), reason.data());
  std::abort();
}

}  // namespace zelqa::base
