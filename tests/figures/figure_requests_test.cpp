#include "figures/figure_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;

constexpr std::string_view kId = "0b1c2d3e-4f50-4617-8829-3a4b5c6d7e8f";
constexpr std::string_view kAlice = "alice-id";
constexpr std::string_view kBob = "bob-id";

// One step of a registry's life: a start (whose guard is kept in a slot), a
// cancel, the clock moving on, or the end of a started request.
struct Step {
  enum Kind { Start, Cancel, Advance, End, FlagIs } kind;
  std::string_view user = kAlice;
  std::string_view expect = {};  // the failure text; empty: success
  std::chrono::seconds advance{0};
  int slot = 0;
  bool flag = false;
};

Step start(std::string_view user, std::string_view expect = {}, int slot = 0) {
  return {.kind = Step::Start, .user = user, .expect = expect, .slot = slot};
}
Step cancel(std::string_view user, std::string_view expect = {}) {
  return {.kind = Step::Cancel, .user = user, .expect = expect};
}
Step advance(std::chrono::seconds by) { return {.kind = Step::Advance, .advance = by}; }
Step end(int slot = 0) { return {.kind = Step::End, .slot = slot}; }
Step flag_is(bool value, int slot = 0) {
  return {.kind = Step::FlagIs, .slot = slot, .flag = value};
}

// The registry's rules, one request id at a time, on a clock the test moves:
// one running request per id, a cancel that comes first refusing the id for
// 600 s, nothing of another account's id reachable.
TEST(FigureRequestRegistry, FollowsItsRulesStepByStep) {
  struct Case {
    std::string_view name;
    std::vector<Step> steps;
  };
  const std::string_view running = kFigureRequestRunningText;
  const std::string_view cancelled = kFigureCancelledText;
  const std::string_view other = kFigureRequestOtherAccountText;
  const std::vector<Case> cases = {
      {"a second start of a running id is refused",
       {start(kAlice), start(kAlice, running, 1), flag_is(false)}},
      {"the id runs again once the first ended", {start(kAlice), end(), start(kAlice)}},
      {"a running request is never purged",
       {start(kAlice), advance(3600s), start(kAlice, running, 1)}},
      {"a cancel before the start refuses it", {cancel(kAlice), start(kAlice, cancelled)}},
      {"the early cancel still holds at 599 s",
       {cancel(kAlice), advance(599s), start(kAlice, cancelled)}},
      {"the early cancel is purged at 600 s",
       {cancel(kAlice), advance(600s), start(kAlice), flag_is(false)}},
      {"a repeated cancel before the start is no failure",
       {cancel(kAlice), cancel(kAlice), start(kAlice, cancelled)}},
      {"a cancel reaches the running request",
       {start(kAlice), flag_is(false), cancel(kAlice), flag_is(true), start(kAlice, cancelled, 1)}},
      {"a cancelled running request is not purged while it runs",
       {start(kAlice), cancel(kAlice), advance(601s), start(kAlice, cancelled, 1), end(),
        start(kAlice)}},
      {"another account's running id",
       {start(kAlice), start(kBob, other, 1), cancel(kBob, other), flag_is(false)}},
      {"another account's early cancel", {cancel(kAlice), start(kBob, other), cancel(kBob, other)}},
      {"another account may use the id once it was purged",
       {cancel(kAlice), advance(600s), start(kBob), cancel(kAlice, other)}},
      {"another account may use the id once it ended", {start(kAlice), end(), start(kBob)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::ManualClock>();
    FigureRequestRegistry registry(clock);
    std::array<std::optional<FigureRequestGuard>, 2> guards;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::Start: {
          auto guard = registry.start(kId, step.user);
          if (step.expect.empty()) {
            ASSERT_THAT(guard, Succeeds());
            EXPECT_THAT(guard->request_id(), Eq(kId));
            guards[step.slot].emplace(std::move(*guard));
          } else {
            EXPECT_THAT(guard, FailsWith(Eq(step.expect)));
          }
          break;
        }
        case Step::Cancel:
          if (step.expect.empty()) {
            EXPECT_THAT(registry.cancel(kId, step.user), Succeeds());
          } else {
            EXPECT_THAT(registry.cancel(kId, step.user), FailsWith(Eq(step.expect)));
          }
          break;
        case Step::Advance:
          clock->advance(step.advance);
          break;
        case Step::End:
          ASSERT_TRUE(guards[step.slot].has_value());
          guards[step.slot].reset();
          break;
        case Step::FlagIs:
          ASSERT_TRUE(guards[step.slot].has_value());
          EXPECT_THAT(guards[step.slot]->cancelled()->load(), Eq(step.flag));
          break;
      }
    }
  }
}

// A guard removes only the entry it made: once a later request took the same
// id, the earlier request's end leaves the later one registered. A moved-from
// guard removes nothing.
TEST(FigureRequestRegistry, RemovesOnlyTheEntryTheGuardHolds) {
  FigureRequestRegistry registry;
  FigureCancelFlag first_flag;
  {
    auto first = registry.start(kId, kAlice);
    ASSERT_THAT(first, Succeeds());
    first_flag = first->cancelled();
  }
  std::optional<FigureRequestGuard> moved;
  {
    auto second = registry.start(kId, kAlice);
    ASSERT_THAT(second, Succeeds());
    EXPECT_FALSE(registry.release(kId, first_flag));
    EXPECT_THAT(registry.start(kId, kAlice), FailsWith(Eq(kFigureRequestRunningText)));
    // The move leaves one guard that owns the entry; the other goes here.
    moved.emplace(std::move(*second));
  }
  EXPECT_THAT(registry.start(kId, kAlice), FailsWith(Eq(kFigureRequestRunningText)));
  moved.reset();
  EXPECT_THAT(registry.start(kId, kAlice), Succeeds());
}

// Starts of one id that race each other: exactly one runs.
TEST(FigureRequestRegistry, OneOfRacingStartsRuns) {
  FigureRequestRegistry registry;
  constexpr int kThreads = 8;
  std::latch ready(kThreads);
  std::vector<std::optional<base::Result<FigureRequestGuard>>> outcomes(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        outcomes[i].emplace(registry.start(kId, kAlice));
      });
    }
  }
  int started = 0;
  for (const auto& outcome : outcomes) {
    if (outcome->has_value()) {
      ++started;
    } else {
      EXPECT_THAT(*outcome, FailsWith(Eq(kFigureRequestRunningText)));
    }
  }
  EXPECT_THAT(started, Eq(1));
}

}  // namespace
}  // namespace zelqa::figures
