// The body of a helper thread whose failure must not end the program: an
// exception it throws becomes an empty answer, which the caller reports.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace zelqa::remote::connection::detail {

// `body` wrapped to answer nullopt when it ended by an exception.
template <class F>
auto died_as_nullopt(F body) {
  return [body = std::move(body)]() mutable -> std::optional<std::invoke_result_t<F&>> {
    try {
      return body();
    } catch (...) {
      return std::nullopt;
    }
  };
}

}  // namespace zelqa::remote::connection::detail
