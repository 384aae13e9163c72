/*
 * Drives the cancelling of a question against a test hub that is started anew for each test. A
 * test scripts the hub's next replies on the cancel path, or leaves it to its own answer, then
 * cancels through the plain request, a cancel group, the registry's cancel action or the cancel of
 * all entries. It then compares the returned value or error text with what the hub counted.
 * Replies must be scripted before the call, and earlier requests cleared wherever an exact count
 * follows. In the registry tests the entry's flags and recorded target stand for the job that
 * would be asking the question.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "knowledge/qa_cancel.h"
#include "knowledge/qa_registry.h"
#include "knowledge/qa_test_account.h"
#include "peers/hub_qa_routes.h"
#include "peers/test_hub.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/wait_limit.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;
using ::testing::Eq;

const std::string kRequest = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Built from kRequest, so it has to stay below it: constants in one source file are initialised
// from top to bottom.
const std::string kCancelPath = "/api/qa/cancel/" + kRequest;

// The ids of this process's threads.
std::set<std::string> threads_now() {
  // Linux lists one folder per thread here, named by the thread's id. The set keeps the names
  // sorted, which std::ranges::includes needs when two snapshots are compared.
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(entry.path().filename().string());
  return ids;
}

// Each test gets its own hub, so scripts and counts do not carry over. The hub is declared before
// the account made from it and is therefore destroyed after it.
class QaCancelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = peers::TestHub::start();
    // A fatal failure here leaves SetUp before the hub is dereferenced, and GoogleTest then skips
    // the test body.
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    account_ = std::make_unique<test::QaTestAccount>(*hub_);
    target_ = {hub_->address(), account_->token()};
  }

  std::unique_ptr<peers::TestHub> hub_;
  std::unique_ptr<test::QaTestAccount> account_;
  QaCloudTarget target_;
};

// The cancel goes out as a bare POST with the bearer token; the hub's
// acceptance is the answer.
TEST_F(QaCancelPeer, SendsTheCancelRequest) {
  auto answer = qa_cancel_request(target_, kRequest);
  EXPECT_THAT(answer, testing::HoldsValue(json{{"ok", true}, {"cancelled", true}, {"request_id", kRequest}}));
  const auto sent = hub_->requests_to(kCancelPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, kCancelPath);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + account_->token());
  EXPECT_EQ(sent[0].body, "");
}

// 404 is tried again after 250, 500 and 1000 ms; the fourth 404 answers that
// the hub's state is unknown, an answer in between ends the retries.
TEST_F(QaCancelPeer, RetriesWhileTheHubAnswers404) {
  // Four replies cover the first attempt and its three retries.
  hub_->script("POST", kCancelPath, peers::qa_error_reply(404, "NOT_FOUND"), 4);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_THAT(qa_cancel_request(target_, kRequest), testing::HoldsValue(json{{"ok", true}, {"cloud_cancelled", false}}));
  // 250 + 500 + 1000 = 1750 ms. The waits run on the real clock, so there is a lower bound and no
  // upper one that a slow machine could miss.
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1750));
  EXPECT_EQ(hub_->count(kCancelPath), 4u);

  // Forgets the four requests above, so that the 3 below means two 404s and the final 200. The 404
  // body is not JSON this time, which shows that the retry does not depend on reading it.
  hub_->clear_requests();
  hub_->script("POST", kCancelPath, peers::HubReply::text(404, "not json"), 2);
  hub_->script("POST", kCancelPath, peers::HubReply::json(200, json{{"ok", true}, {"state", "stopping"}}));
  EXPECT_THAT(qa_cancel_request(target_, kRequest), testing::HoldsValue(json{{"ok", true}, {"state", "stopping"}}));
  EXPECT_EQ(hub_->count(kCancelPath), 3u);
}

// The other outcomes of one attempt.
TEST_F(QaCancelPeer, TellsTheOtherOutcomes) {
  struct Case {
    std::string name;
    peers::HubReply reply;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"success false", peers::HubReply::json(200, json{{"success", false}}), "知识库请求未完成，请稍后重试"});
  // A reply that arrives but cannot be read leaves the outcome unknown. That differs from the
  // dropped connection below, which counts as a cancel that was not delivered.
  cases.push_back({"not JSON", peers::HubReply::text(500, "<html>oops</html>"), "云端取消状态暂时无法确认"});
  cases.push_back({"an empty 200", peers::HubReply::text(200, ""), "云端取消状态暂时无法确认"});
  cases.push_back({"a body cut off", peers::HubReply::cut(200, json{{"ok", true}, {"pad", std::string(64, 'p')}}),
                   "云端取消状态暂时无法确认"});
  cases.push_back({"a dropped connection", peers::HubReply::dropped(), "取消请求未能送达云端"});
  // The 401, 403 and 402 replies carry an empty object, so the status alone has to select the
  // message.
  cases.push_back({"an expired login", peers::HubReply::json(401, json::object()), "UNAUTHORIZED: 登录已过期，请重新登录"});
  cases.push_back({"no right", peers::HubReply::json(403, json::object()),
                   "FORBIDDEN: 当前账号没有知识库问答权限，请联系管理员"});
  cases.push_back({"the balance", peers::HubReply::json(402, json::object()), "BALANCE_INSUFFICIENT: 余额不足，请充值或订阅"});
  cases.push_back({"already cancelled", peers::qa_error_reply(409, "query_cancelled"), "QUERY_CANCELLED"});
  // Not a const loop, because each reply is moved into the hub. Each is scripted for a single
  // request, which the case uses up before the next one starts.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_->script("POST", kCancelPath, std::move(c.reply));
    EXPECT_THAT(qa_cancel_request(target_, kRequest), FailsWith(Eq(c.error)));
  }
  EXPECT_THAT(qa_cancel_request({peers::unreachable_hub_address(), "t"}, kRequest),
              FailsWith(Eq("取消请求未能送达云端")));
  EXPECT_THAT(qa_cancel_request({"http://example.com", "t"}, kRequest),
              FailsWith(Eq("公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机")));
}

// The hub is asked directly, whatever proxy the environment names, and a
// redirect is not followed.
TEST_F(QaCancelPeer, UsesNoProxyAndFollowsNoRedirect) {
  {
    // The no_proxy variables are given no value: an exemption inherited from the shell could let
    // the request through even if the client did use the proxy.
    testing::ScopedEnv proxy({{"http_proxy", peers::unreachable_hub_address()},
                              {"HTTP_PROXY", peers::unreachable_hub_address()},
                              {"no_proxy", std::nullopt},
                              {"NO_PROXY", std::nullopt}});
    EXPECT_THAT(qa_cancel_request(target_, kRequest), testing::Succeeds());
  }
  // A 307 keeps the method, so a client that followed it would POST to the new path and the count
  // below would not be 0.
  auto moved = peers::HubReply::json(307, json::object());
  moved.headers = {{"Location", "/api/qa/cancel/elsewhere"}};
  hub_->script("POST", kCancelPath, moved);
  EXPECT_THAT(qa_cancel_request(target_, kRequest), FailsWith(Eq("知识库请求未完成，请稍后重试")));
  EXPECT_EQ(hub_->count("/api/qa/cancel/elsewhere"), 0u);
}

// Dropping a group asks the tasks still running to stop: one waiting to try
// again ends its wait.
TEST_F(QaCancelPeer, ADroppedGroupStopsItsTasks) {
  hub_->script("POST", kCancelPath, peers::qa_error_reply(404, "NOT_FOUND"), 4);
  // Nothing advances this clock, so the wait before the second attempt can end only by being
  // stopped.
  auto clock = std::make_shared<base::ManualClock>();
  QaCancelSettings settings;
  settings.clock = clock;
  {
    QaCancelGroup group;
    group.start(target_, kRequest, settings);
    // Once the task sleeps on the clock its first 404 has come back, so the group is dropped
    // during the wait and not during the request.
    ASSERT_TRUE(clock->wait_for_sleepers(1, testing::kHangLimit));
    // The deadline is the present moment, so this returns at once, and false says the task is
    // still unfinished.
    EXPECT_FALSE(group.wait_until(*clock, clock->monotonic_now()));
  }
  // Measured on the real clock, since the manual one stands still and would never reach a limit.
  const auto limit = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (clock->sleepers() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(clock->sleepers(), 0u);
  // The first attempt is the whole count: stopping the wait must not let the next attempt go out.
  EXPECT_EQ(hub_->count(kCancelPath), 1u);
}

// A hub slower than the request's time limit: the cancel is reported as not
// delivered.
TEST_F(QaCancelPeer, GivesUpOnASilentHub) {
  hub_->script("POST", kCancelPath, peers::HubReply::late(std::chrono::seconds(60)));
  QaCancelSettings settings;
  settings.total_timeout = std::chrono::milliseconds(1000);
  EXPECT_THAT(qa_cancel_request(target_, kRequest, settings), FailsWith(Eq("取消请求未能送达云端")));
}

// The "cancel" action: a local stop first, the cloud cancel only for a
// question that reached the hub, and the entry removed in every case.
TEST_F(QaCancelPeer, TheCancelActionStopsLocallyFirst) {
  // One registry serves all the blocks below. The same request id can begin again each time
  // because the cancel before it removed the entry.
  QaRequestRegistry registry;
  const json body{{"requestId", kRequest}};
  EXPECT_THAT(qa_cancel_action(registry, json{{"requestId", "x"}}), FailsWith(Eq("请求标识无效")));
  {
    SCOPED_TRACE("never registered");
    EXPECT_THAT(qa_cancel_action(registry, body), testing::HoldsValue(json{{"ok", true}}));
    EXPECT_EQ(hub_->count(kCancelPath), 0u);
  }
  {
    SCOPED_TRACE("begun, not sent");
    ASSERT_TRUE(qa_begin(registry, "begin", body));
    // Held from before the cancel, so that the flag can still be read after the registry has let
    // go of the entry.
    auto entry = registry.find(kRequest);
    // The id in braces must find the entry that was begun with the bare id.
    EXPECT_THAT(qa_cancel_action(registry, json{{"requestId", "{" + kRequest + "}"}}),
                testing::HoldsValue(json{{"ok", true}}));
    EXPECT_EQ(hub_->count(kCancelPath), 0u);
    EXPECT_TRUE(entry->cancelled->load());
    EXPECT_EQ(registry.find(kRequest), nullptr);
    // Once cancelled, the entry refuses a target, so a stop that comes before sending cannot be
    // followed by a recorded hub.
    EXPECT_FALSE(entry->record_cloud_target(target_));
  }
  {
    SCOPED_TRACE("sent: the hub's reply");
    ASSERT_TRUE(qa_begin(registry, "begin", body));
    auto entry = registry.find(kRequest);
    entry->submitted = true;
    ASSERT_TRUE(entry->record_cloud_target(target_));
    EXPECT_THAT(qa_cancel_action(registry, body),
                testing::HoldsValue(json{{"ok", true}, {"cancelled", true}, {"request_id", kRequest}}));
    EXPECT_EQ(hub_->count(kCancelPath), 1u);
    EXPECT_TRUE(entry->cancelled->load());
    EXPECT_EQ(registry.find(kRequest), nullptr);
  }
  {
    SCOPED_TRACE("sent to a hub that is gone: stopped all the same");
    ASSERT_TRUE(qa_begin(registry, "begin", body));
    auto entry = registry.find(kRequest);
    entry->submitted = true;
    ASSERT_TRUE(entry->record_cloud_target({peers::unreachable_hub_address(), account_->token()}));
    EXPECT_THAT(qa_cancel_action(registry, body), FailsWith(Eq("取消请求未能送达云端")));
    EXPECT_TRUE(entry->cancelled->load());
    EXPECT_EQ(registry.find(kRequest), nullptr);
  }
  {
    SCOPED_TRACE("the hub answers 404 four times");
    // The hub still remembers the one cancel from the earlier block; without this the count would
    // be 5.
    hub_->clear_requests();
    hub_->script("POST", kCancelPath, peers::qa_error_reply(404, "NOT_FOUND"), 4);
    ASSERT_TRUE(qa_begin(registry, "begin", body));
    // The submitted flag is not set here: the recorded target is enough for the cloud cancel to go
    // out.
    ASSERT_TRUE(registry.find(kRequest)->record_cloud_target(target_));
    EXPECT_THAT(qa_cancel_action(registry, body), testing::HoldsValue(json{{"ok", true}, {"cloud_cancelled", false}}));
    EXPECT_EQ(hub_->count(kCancelPath), 4u);
  }
}

// The pause with a hub that never answers the cancel: it gives up on the
// cancel at its 4 s limit, long before the request's own time limit.
TEST_F(QaCancelPeer, CancelAllReturnsAtItsLimitWhenTheHubNeverAnswers) {
  QaRegistrySettings settings;
  // Ten minutes for the request and fifteen for the hub's reply: neither can end the cancel within
  // this test, which leaves the limit of cancelling all as the thing measured.
  settings.cancel.total_timeout = std::chrono::minutes(10);
  QaRequestRegistry registry(nullptr, settings);
  const json body{{"requestId", kRequest}};
  hub_->script("POST", kCancelPath, peers::HubReply::late(std::chrono::minutes(15)));
  ASSERT_TRUE(qa_begin(registry, "begin", body));
  auto entry = registry.find(kRequest);
  entry->submitted = true;
  entry->saved = false;
  ASSERT_TRUE(entry->record_cloud_target(target_));
  // The job sees its flag and ends with its final record saved.
  const std::set<std::string> threads_before = threads_now();
  std::jthread job([entry] {
    const auto limit = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!entry->cancelled->load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    entry->saved = true;
    entry->ended = true;
  });
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(qa_cancel_all(registry));
  const auto took = std::chrono::steady_clock::now() - before;
  // Allows 100 ms below the 4 s limit. The upper bound of 60 s leaves room for a slow machine yet
  // stays far from the ten minutes.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(hub_->count(kCancelPath), 1u);
  EXPECT_EQ(registry.size(), 0u);
  // The cancel given up on is stopped, and its thread ends while the hub
  // still holds its reply back for many minutes.
  job.join();
  // Passes when each thread alive now was already there in the first snapshot; threads that have
  // ended since do no harm. The job started after that snapshot, so it must be joined first or it
  // would count as left over.
  EXPECT_TRUE(testing::eventually([&] { return std::ranges::includes(threads_before, threads_now()); }))
      << "a thread of the cancel outlived it";
}

}  // namespace
}  // namespace zelqa::knowledge
