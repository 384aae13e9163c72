// How a failed expectation shows a Result and a JSON value: an error as its
// text, a value after "holds", JSON as its compact text, never as raw bytes or
// as a container of unnamed members. gtest finds these by argument-dependent
// lookup; every test gets them (tests/CMakeLists.txt includes this header
// first in each test source).
#pragma once

#include <gtest/gtest-printers.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <type_traits>

#include "base/result.h"

namespace zelqa::base {

inline void PrintTo(const Error& error, std::ostream* os) {
  *os << "fails with \"" << error.message << "\"";
}

template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (!result) return PrintTo(result.error(), os);
  if constexpr (std::is_void_v<T>) {
    *os << "succeeds";
  } else {
    *os << "holds " << ::testing::PrintToString(*result);
  }
}

}  // namespace zelqa::base

NLOHMANN_JSON_NAMESPACE_BEGIN

// Text that is not UTF-8 shows as U+FFFD rather than ending the test with an exception.
inline void PrintTo(const json& value, std::ostream* os) {
  *os << value.dump(-1, ' ', false, json::error_handler_t::replace);
}
inline void PrintTo(const ordered_json& value, std::ostream* os) {
  *os << value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

NLOHMANN_JSON_NAMESPACE_END
