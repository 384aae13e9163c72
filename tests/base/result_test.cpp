#include "base/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "testing/matchers.h"

namespace zelqa::base {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;

// The result is a success; on failure the error text is shown.
MATCHER(IsOk, "succeeds") {
  if (!arg) *result_listener << "fails with \"" << arg.error().message << "\"";
  return arg.has_value();
}

Result<int> number(bool good, int value = 7) {
  if (!good) return fail("no number");
  return value;
}

Result<void> check(bool good) {
  if (!good) return fail("check failed");
  return ok();
}

int steps_after_try = 0;

Result<void> run_steps(bool first, bool second) {
  TRY(check(first));
  ++steps_after_try;
  TRY(number(second));
  ++steps_after_try;
  return ok();
}

Result<int> sum(bool a, bool b) {
  TRY_ASSIGN(const int x, number(a, 2));
  int y = 0;
  TRY_ASSIGN(y, number(b, 3));
  return x + y;
}

Result<std::unique_ptr<int>> boxed(bool good) {
  if (!good) return fail("no box");
  return std::make_unique<int>(5);
}

Result<int> unbox(bool good) {
  TRY_ASSIGN(auto box, boxed(good));  // move-only values pass through
  return *box;
}

// TRY returns the first error unchanged and runs nothing after it.
TEST(Result, TryPropagatesFirstError) {
  steps_after_try = 0;
  EXPECT_THAT(run_steps(true, true), IsOk());
  EXPECT_EQ(steps_after_try, 2);
  steps_after_try = 0;
  EXPECT_THAT(run_steps(false, true), FailsWith(Eq("check failed")));
  EXPECT_EQ(steps_after_try, 0);
  EXPECT_THAT(run_steps(true, false), FailsWith(Eq("no number")));
  EXPECT_EQ(steps_after_try, 1);
}

// TRY_ASSIGN declares or assigns the value, or returns the error.
TEST(Result, TryAssignDeclaresOrAssigns) {
  EXPECT_THAT(sum(true, true), HoldsValue(5));
  EXPECT_THAT(sum(false, true), FailsWith(Eq("no number")));
  EXPECT_THAT(sum(true, false), FailsWith(Eq("no number")));
  EXPECT_THAT(unbox(true), HoldsValue(5));
  EXPECT_THAT(unbox(false), FailsWith(Eq("no box")));
}

// The text of a system error carries the system's message and the number.
TEST(Result, OsErrorText) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// must unwraps a success and ends the process with the reason on an error, as
// does a failed ZELQA_ASSERT.
TEST(ResultDeathTest, MustAndAssertAbort) {
  EXPECT_EQ(must(number(true), "cannot fail"), 7);
  must(check(true), "cannot fail");
  EXPECT_DEATH(must(number(false), "numbers are always there"),
               "no number.*numbers are always there");
  EXPECT_DEATH(must(check(false), "checks pass"), "check failed.*checks pass");
  EXPECT_DEATH(ZELQA_ASSERT(1 + 1 == 3, "arithmetic holds"), "1 \\+ 1 == 3.*arithmetic holds");
}

}  // namespace
}  // namespace zelqa::base
