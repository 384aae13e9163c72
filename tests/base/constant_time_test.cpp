#include "base/constant_time.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::base {
namespace {

// Equal only when every byte and the length agree: a prefix, an extension,
// a change in any position (the last included) and a zero byte all differ.
TEST(ConstantTimeEqual, EqualOnlyWhenWhole) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::string other;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"the same", token, true},
      {"a prefix", token.substr(0, 31), false},
      {"empty", "", false},
      {"an extension", token + "0", false},
      {"first byte differs", "1" + token.substr(1), false},
      {"last byte differs", token.substr(0, 31) + "e", false},
      {"upper case", "0123456789ABCDEF0123456789ABCDEF", false},
      {"a zero byte inside", token.substr(0, 16) + std::string(1, '\0') + token.substr(17), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(constant_time_equal(token, c.other), c.equal);
    EXPECT_EQ(constant_time_equal(c.other, token), c.equal);
  }
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace zelqa::base
