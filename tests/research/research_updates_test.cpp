#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "research/research_generate.h"
#include "testing/matchers.h"

namespace zelqa::research {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;
using namespace std::chrono_literals;

std::string id_of(int n) { return "00000000-0000-4000-8000-" + std::string(12 - std::to_string(n).size(), '0') + std::to_string(n); }

class ResearchUpdatesTest : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ResearchUpdates updates{clock};
};

// One running generation per request id; the id is free again once its
// generation released it, and a registration made later under the same id is
// not removed by the release of an older one.
TEST_F(ResearchUpdatesTest, OneGenerationPerRequestId) {
  std::optional<ResearchRegistration> first(updates.register_update(id_of(1)).value());
  EXPECT_THAT(updates.register_update(id_of(1)), FailsWith(Eq(kUpdateRunningText)));
  first.reset();
  auto second = updates.register_update(id_of(1));
  ASSERT_THAT(second, Succeeds());
  EXPECT_FALSE(second->update().cancelled.load());
}

// A cancel that comes first refuses the later "generate" until the entry is
// 600 s old; a cancel of a running generation sets its flag.
TEST_F(ResearchUpdatesTest, CancelBeforeAndDuring) {
  updates.cancel(id_of(1));
  EXPECT_THAT(updates.register_update(id_of(1)), FailsWith(Eq(kCancelledText)));
  clock->advance(599s);
  EXPECT_THAT(updates.register_update(id_of(1)), FailsWith(Eq(kCancelledText)));
  clock->advance(1s);
  auto running = updates.register_update(id_of(1));
  ASSERT_THAT(running, Succeeds());
  updates.cancel(id_of(1));
  EXPECT_TRUE(running->update().cancelled.load());
  // A running entry is never dropped for its age.
  clock->advance(3600s);
  EXPECT_THAT(updates.register_update(id_of(1)), FailsWith(Eq(kCancelledText)));
}

// With 32 entries held a new "generate" is refused and a cancel of an
// unknown id records nothing; idle entries make room once 600 s old.
TEST_F(ResearchUpdatesTest, AtMostThirtyTwoEntries) {
  std::vector<ResearchRegistration> held;
  for (int i = 0; i < 16; ++i) held.push_back(updates.register_update(id_of(i)).value());
  for (int i = 16; i < 32; ++i) updates.cancel(id_of(i));
  EXPECT_THAT(updates.register_update(id_of(40)), FailsWith(Eq(kUpdatesBusyText)));
  updates.cancel(id_of(41));
  clock->advance(600s);
  // The sixteen cancelled in advance are gone, the running ones stay; the
  // cancel made while full was never recorded.
  ASSERT_THAT(updates.register_update(id_of(41)), Succeeds());
  EXPECT_THAT(updates.register_update(id_of(3)), FailsWith(Eq(kUpdateRunningText)));
}

}  // namespace
}  // namespace zelqa::research
