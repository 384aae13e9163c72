// The two result matchers every test uses.
#pragma once

#include <gmock/gmock.h>

#include "base/result.h"
#include "testing/printers.h"

namespace zelqa::testing {

// The result holds a value matching `inner`.
MATCHER_P(HoldsValue, inner, "holds a matching value") {
  if (!arg) {
    *result_listener << "fails with \"" << arg.error().message << "\"";
    return false;
  }
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(arg)>::value_type>) {
    return true;
  } else {
    return ::testing::ExplainMatchResult(inner, *arg, result_listener);
  }
}

// The result is an error whose text matches `inner` (e.g. HasSubstr or Eq).
MATCHER_P(FailsWith, inner, "fails with a matching text") {
  if (arg) {
    *result_listener << "holds a value";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, arg.error().message, result_listener);
}

inline auto Succeeds() { return HoldsValue(::testing::_); }

}  // namespace zelqa::testing
