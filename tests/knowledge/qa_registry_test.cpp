#include "knowledge/qa_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "knowledge/qa_checkpoints.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;

std::string id_of(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }
json body_of(int n) { return json{{"requestId", id_of(n)}}; }

class QaRegistry : public ::testing::Test {
 protected:
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  QaRequestRegistry registry_{clock_};
};

// The checks of "begin" in their order: the id, the stop flag, the action.
TEST_F(QaRegistry, BeginChecksInOrder) {
  EXPECT_THAT(qa_begin(registry_, "Begin", json{{"requestId", "x"}}), FailsWith(Eq("请求标识无效")));
  EXPECT_THAT(qa_begin(registry_, "Begin", body_of(1)), FailsWith(Eq("不支持此知识库操作")));
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(1)), testing::HoldsValue(json{{"ok", true}}));
  // The same id again, also in upper case and braces.
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(1)), FailsWith(Eq("知识库请求过多，请稍后重试")));
  json upper{{"requestId", "{00000000-0000-4000-8000-000000000001}"}};
  EXPECT_THAT(qa_begin(registry_, "begin", upper), FailsWith(Eq("知识库请求过多，请稍后重试")));
  EXPECT_EQ(registry_.size(), 1u);
  ASSERT_NE(registry_.find(id_of(1)), nullptr);
  EXPECT_TRUE(qa_any_running(registry_));
}

// 32 entries fill the registry; the oldest idle one goes once it is 600 s old.
TEST_F(QaRegistry, HoldsAtMost32AndPrunesStaleEntries) {
  for (int n = 1; n <= 32; ++n) {
    ASSERT_TRUE(qa_begin(registry_, "begin", body_of(n))) << n;
    clock_->advance(std::chrono::seconds(1));
  }
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(33)), FailsWith(Eq("知识库请求过多，请稍后重试")));
  // The first entry is 599 s old when the clock has moved 567 s more.
  clock_->advance(std::chrono::seconds(567));
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(33)), FailsWith(Eq("知识库请求过多，请稍后重试")));
  clock_->advance(std::chrono::milliseconds(999));
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(33)), FailsWith(Eq("知识库请求过多，请稍后重试")));
  clock_->advance(std::chrono::milliseconds(1));
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(33)), testing::Succeeds());
  EXPECT_EQ(registry_.find(id_of(1)), nullptr);
  EXPECT_NE(registry_.find(id_of(2)), nullptr);
}

// Pruning keeps every active entry however old, and drops a settled one.
TEST_F(QaRegistry, PrunesOnlyIdleOrSettledEntries) {
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(qa_begin(registry_, "begin", body_of(n)));
  auto running = registry_.find(id_of(1));
  running->submitted = true;
  running->saved = false;
  auto unsaved = registry_.find(id_of(2));
  unsaved->submitted = true;
  unsaved->saved = false;
  unsaved->ended = true;
  auto settled = registry_.find(id_of(3));
  settled->submitted = true;
  settled->ended = true;
  clock_->advance(std::chrono::seconds(600));
  ASSERT_TRUE(qa_begin(registry_, "begin", body_of(4)));
  EXPECT_EQ(registry_.find(id_of(1)), running);
  EXPECT_EQ(registry_.find(id_of(2)), unsaved);
  EXPECT_EQ(registry_.find(id_of(3)), nullptr);
}

// Whether anything runs: an entry not yet submitted counts, an ended one not.
TEST_F(QaRegistry, AnyRunningCountsEveryUnendedEntry) {
  EXPECT_FALSE(qa_any_running(registry_));
  ASSERT_TRUE(qa_begin(registry_, "begin", body_of(1)));
  EXPECT_TRUE(qa_any_running(registry_));
  registry_.find(id_of(1))->ended = true;
  EXPECT_FALSE(qa_any_running(registry_));
}

// Removal by identity: a later entry under the same id stays.
TEST_F(QaRegistry, RemovesOnlyTheVeryEntry) {
  ASSERT_TRUE(qa_begin(registry_, "begin", body_of(1)));
  auto first = registry_.find(id_of(1));
  EXPECT_TRUE(registry_.remove_if_same(id_of(1), first));
  ASSERT_TRUE(qa_begin(registry_, "begin", body_of(1)));
  EXPECT_FALSE(registry_.remove_if_same(id_of(1), first));
  EXPECT_NE(registry_.find(id_of(1)), nullptr);
}

// A question cancelled before it was sent records no cloud target, so no
// cancel is missed between the two.
TEST_F(QaRegistry, ACancelledQuestionRecordsNoCloudTarget) {
  RunningQuery entry(clock_->monotonic_now());
  EXPECT_EQ(entry.cancel_and_take_target(), std::nullopt);
  EXPECT_TRUE(entry.cancelled->load());
  EXPECT_FALSE(entry.record_cloud_target({"http://127.0.0.1:1", "t"}));
  EXPECT_EQ(entry.cloud_target(), std::nullopt);
  RunningQuery sent(clock_->monotonic_now());
  EXPECT_TRUE(sent.record_cloud_target({"http://127.0.0.1:1", "t"}));
  EXPECT_EQ(sent.cancel_and_take_target(), (QaCloudTarget{"http://127.0.0.1:1", "t"}));
}

class QaCancelAll : public ::testing::Test {
 protected:
  // The real clock: the waits here are the program's own.
  QaRequestRegistry registry_{nullptr, [] {
                                QaRegistrySettings s;
                                return s;
                              }()};
  testing::TempDir home_;
};

// With nothing registered it answers true at once and refuses later questions
// until the pause clears the flag.
TEST_F(QaCancelAll, EmptyRegistryAnswersTrueAndStopsNewQuestions) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(qa_cancel_all(registry_));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_TRUE(registry_.stop_flag());
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(1)), FailsWith(Eq("QUERY_CANCELLED")));
  EXPECT_THAT(qa_begin(registry_, "Begin", body_of(1)), FailsWith(Eq("QUERY_CANCELLED")));
  registry_.clear_stop_flag();
  EXPECT_THAT(qa_begin(registry_, "begin", body_of(1)), testing::Succeeds());
}

// Idle and settled entries are cancelled and dropped; a job that does not
// end within the limit keeps its entry, cancelled, and the answer is false.
TEST_F(QaCancelAll, PutsBackWhatIsStillActive) {
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(qa_begin(registry_, "begin", body_of(n)));
  auto idle = registry_.find(id_of(1));
  auto settled = registry_.find(id_of(2));
  settled->submitted = true;
  settled->ended = true;
  auto stuck = registry_.find(id_of(3));
  stuck->submitted = true;
  stuck->saved = false;
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(qa_cancel_all(registry_));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3900));
  EXPECT_TRUE(idle->cancelled->load() && settled->cancelled->load() && stuck->cancelled->load());
  EXPECT_EQ(registry_.find(id_of(1)), nullptr);
  EXPECT_EQ(registry_.find(id_of(2)), nullptr);
  EXPECT_EQ(registry_.find(id_of(3)), stuck);
}

// A job that sees its flag and ends within the limit lets the pause answer
// true; it waits for that job's end, not for the limit.
TEST_F(QaCancelAll, WaitsForJobsThatEndInTime) {
  ASSERT_TRUE(qa_begin(registry_, "begin", body_of(1)));
  auto entry = registry_.find(id_of(1));
  entry->submitted = true;
  entry->saved = false;
  std::jthread job([entry] {
    const auto limit = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!entry->cancelled->load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    entry->saved = true;
    entry->ended = true;
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(qa_cancel_all(registry_));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(3900));
  EXPECT_EQ(registry_.size(), 0u);
}

// A job that ended without its final record on disk is flushed by the pause
// and so counts as settled; without a file it stays unsettled.
TEST_F(QaCancelAll, FlushesTheCheckpointsOfUnsavedJobs) {
  for (int n = 1; n <= 2; ++n) ASSERT_TRUE(qa_begin(registry_, "begin", body_of(n)));
  auto writer = qa_save_record(home_.path(), id_of(1), "chat", body_of(1));
  ASSERT_TRUE(writer) << writer.error().message;
  auto flushed = registry_.find(id_of(1));
  flushed->submitted = true;
  flushed->saved = false;
  flushed->ended = true;
  flushed->set_checkpoint(writer->path());
  auto missing = registry_.find(id_of(2));
  missing->submitted = true;
  missing->saved = false;
  missing->ended = true;
  missing->set_checkpoint(home_.path() / "knowledge-checkpoints" / (id_of(2) + ".jsonl"));
  EXPECT_FALSE(qa_cancel_all(registry_));
  EXPECT_TRUE(flushed->saved.load());
  EXPECT_FALSE(missing->saved.load());
  // The flush never creates the file.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "knowledge-checkpoints" / (id_of(2) + ".jsonl")));
  EXPECT_EQ(registry_.find(id_of(1)), nullptr);
  EXPECT_EQ(registry_.find(id_of(2)), missing);

  registry_.clear_stop_flag();
  missing->set_checkpoint(writer->path());
  EXPECT_TRUE(qa_cancel_all(registry_));
  EXPECT_EQ(registry_.size(), 0u);
}

// The join ends at once with nothing to wait for, soon after the last job
// ends, and at its deadline otherwise.
TEST(QaJoinWait, WaitsForTheJobsUntilTheDeadline) {
  auto& clock = base::SystemClock::instance();
  QaCancelGroup empty;
  std::vector<std::shared_ptr<RunningQuery>> none;
  EXPECT_TRUE(qa_join_wait(empty, none, clock, std::chrono::milliseconds(25), clock.monotonic_now()));

  auto entry = std::make_shared<RunningQuery>(clock.monotonic_now());
  entry->submitted = true;
  std::vector<std::shared_ptr<RunningQuery>> one{entry};
  EXPECT_FALSE(qa_join_wait(empty, one, clock, std::chrono::milliseconds(25),
                            clock.monotonic_now() + std::chrono::milliseconds(100)));
  std::jthread job([entry] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    entry->ended = true;
  });
  EXPECT_TRUE(qa_join_wait(empty, one, clock, std::chrono::milliseconds(25), clock.monotonic_now() + testing::kHangLimit));
  EXPECT_TRUE(entry->ended.load());
}

}  // namespace
}  // namespace zelqa::knowledge
