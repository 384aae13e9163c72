// Errors are values: every operation that input, disk, network or a child can
// make fail returns a Result. The error holds the exact text the user sees.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

namespace zelqa::base {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
};

// The one way to make an error. It converts to any Result<T>.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// A success for Result<void>.
inline Result<void> ok() { return {}; }

// The text of an operating-system failure: the system's message, then the number.
std::string os_error_text(int error_number);

[[noreturn]] void assertion_failed(const char* condition, std::string_view reason,
                                   const char* file, int line);

// "Cannot fail here": unwraps a result, ending the process with the reason when
// the impossible happened. Greppable on purpose.
template <class T>
T must(Result<T>&& result, std::string_view reason,
       std::source_location where = std::source_location::current()) {
  if (!result) {
    assertion_failed(result.error().message.c_str(), reason, where.file_name(),
                     static_cast<int>(where.line()));
  }
  if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

}  // namespace zelqa::base

// Bugs are assertions with a reason; they stay on in every build.
#define ZELQA_ASSERT(cond, reason)                                               \
  do {                                                                           \
    if (!(cond)) ::zelqa::base::assertion_failed(#cond, reason, __FILE__, __LINE__); \
  } while (0)

#define ZELQA_CONCAT_INNER(a, b) a##b
#define ZELQA_CONCAT(a, b) ZELQA_CONCAT_INNER(a, b)

// Returns the error of `expr` from the enclosing function; the value is dropped.
// The error keeps its type (base::Error, or base::FieldError of json_fields.h).
#define TRY(expr)                                                          \
  do {                                                                     \
    auto&& zelqa_try_result_ = (expr);                                     \
    if (!zelqa_try_result_)                                                \
      return ::std::unexpected(std::move(zelqa_try_result_).error());      \
  } while (0)

// `TRY_ASSIGN(auto x, f());` declares or assigns the value, or returns the error.
#define TRY_ASSIGN(lhs, expr) TRY_ASSIGN_IMPL(ZELQA_CONCAT(zelqa_try_, __LINE__), lhs, expr)
#define TRY_ASSIGN_IMPL(tmp, lhs, expr)                                        \
  auto tmp = (expr);                                                           \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());                  \
  lhs = std::move(tmp).value()
