#include "command/command_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::command {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// A responder answers once; one destroyed or overwritten while still owing
// its answer settles its call with the dropped-call text.
TEST(Responder, AnswersExactlyOnce) {
  std::vector<CommandAnswer> got;
  auto make = [&] { return Responder([&](CommandAnswer a) { got.push_back(std::move(a)); }); };
  {
    Responder r = make();
    EXPECT_TRUE(r.pending());
    r(nlohmann::json(1));
    EXPECT_FALSE(r.pending());
  }
  { Responder unanswered = make(); }
  {
    Responder first = make();
    Responder second = make();
    first = std::move(second);  // the first call's responder is gone unanswered
    Responder moved(std::move(first));
    EXPECT_FALSE(first.pending());
    moved(nlohmann::json(2));
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_THAT(got[0], HoldsValue(nlohmann::json(1)));
  EXPECT_THAT(got[1], FailsWith(Eq(std::string(shell::kUnansweredText))));
  EXPECT_THAT(got[2], FailsWith(Eq(std::string(shell::kUnansweredText))));
  EXPECT_THAT(got[3], HoldsValue(nlohmann::json(2)));
}

// An answer function that throws does not take the caller down.
TEST(Responder, AnswerFunctionFailureIsContained) {
  Responder r([](CommandAnswer) { throw std::runtime_error("page gone"); });
  r(nlohmann::json(nullptr));
  EXPECT_FALSE(r.pending());
}

// Answering twice is a bug that stops the program.
TEST(ResponderDeathTest, AnsweringTwiceIsABug) {
  EXPECT_DEATH(
      {
        Responder r([](CommandAnswer) {});
        r(nlohmann::json(1));
        r(nlohmann::json(2));
      },
      "answered twice");
}

}  // namespace
}  // namespace zelqa::command
