// Answer images against the test hub's image route: the download's attempts,
// statuses, types and sizes, its three slots, and the session store that
// answers kept images without the network.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/uuid.h"
#include "knowledge/qa_images.h"
#include "peers/hub_memory_routes.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using ::testing::Eq;
using namespace std::chrono_literals;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

const std::string kSession = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string png(std::size_t size = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  bytes.resize(size, 'p');
  return bytes;
}

class ImageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = peers::TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub_ = std::move(*started);
    hub_->add_account({.username = "lin", .password = "pw", .id = base::new_uuid_text()});
    token_ = hub_->issue_tokens("lin").token;
    fs::create_directories(home());
  }

  fs::path home() const { return temp_ / "home"; }

  void serve(const std::string& query, peers::HubImage image) {
    hub_->with_memory_service([&](peers::HubMemoryService& service) { service.add_image(query, std::move(image)); });
  }
  std::vector<std::chrono::steady_clock::time_point> arrivals() {
    std::vector<std::chrono::steady_clock::time_point> seen;
    hub_->with_memory_service([&](peers::HubMemoryService& service) { seen = service.image_arrivals(); });
    return seen;
  }

  // A download of "?<query>" with short pauses; the login stays the same.
  QaImageDownload download(const std::string& query) {
    return QaImageDownload{.hub = hub_->address(),
                           .token = token_,
                           .path = std::string(peers::kHubImagePath) + "?" + query,
                           .same_login = [] { return base::ok(); },
                           .settings = {.first_pause = 10ms, .second_pause = 20ms}};
  }
  std::size_t asked() const { return hub_->count(peers::kHubImagePath); }

  zelqa::testing::TempDir temp_;
  std::unique_ptr<peers::TestHub> hub_;
  std::string token_;
};

// Which statuses are asked again, how often, and what each one answers.
TEST_F(ImageFetchTest, StatusesAndAttempts) {
  struct Case {
    int status;
    int failures;
    std::string error;  // "" for the image
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {401, 3, "UNAUTHORIZED: 登录已过期，请重新登录后查看图片", 1},
      {403, 3, "IMAGE_DENIED: 图片链接已失效或访问被拒绝，请重新获取回答中的图片", 1},
      {404, 3, "IMAGE_MISSING: 文献图片暂不可用，请稍后重新加载", 3},
      {500, 3, "IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载", 3},
      {503, 3, "IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载", 3},
      {429, 3, "IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载", 3},
      {408, 2, "", 3},
      {404, 1, "", 2},
      {302, 3, "IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载", 1},
      {400, 3, "IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " x" + std::to_string(c.failures));
    const std::string query = "case=" + std::to_string(n++);
    serve(query, {.bytes = png(), .failures = c.failures, .failure_status = c.status});
    hub_->clear_requests();
    const auto image = qa_fetch_image(download(query));
    if (c.error.empty()) {
      EXPECT_THAT(image, HoldsValue(Eq(QaImage{png(), "image/png"})));
    } else {
      EXPECT_THAT(image, FailsWith(Eq(c.error)));
    }
    EXPECT_EQ(asked(), c.attempts);
    for (const auto& request : hub_->requests_to(peers::kHubImagePath)) {
      EXPECT_EQ(request.header("Authorization"), "Bearer " + token_);
      EXPECT_EQ(request.target, std::string(peers::kHubImagePath) + "?" + query);
    }
  }
}

// A redirect is not followed, also to an image the hub would give.
TEST_F(ImageFetchTest, RedirectsAreNotFollowed) {
  serve("there", {.bytes = png()});
  peers::HubReply moved = peers::HubReply::text(302, "", "text/plain");
  moved.headers = {{"Location", std::string(peers::kHubImagePath) + "?there"}};
  hub_->script("GET", peers::kHubImagePath, moved);
  EXPECT_THAT(qa_fetch_image(download("here")), FailsWith(Eq(std::string(kImageUnavailableText))));
  EXPECT_EQ(asked(), 1u);
}

// The type comes from the Content-Type up to its parameters, in any case;
// the bytes must match it; lengths above 12 MiB are refused, announced or not.
TEST_F(ImageFetchTest, TypesAndSizes) {
  struct Case {
    peers::HubImage image;
    std::string mime_or_error;
    bool ok;
  };
  const std::string jpeg("\xFF\xD8\xFF jpeg", 8);
  const std::vector<Case> cases = {
      {{.bytes = png(), .content_type = "IMAGE/PNG; charset=binary"}, "image/png", true},
      {{.bytes = png(), .content_type = "\timage/png ;q=1"}, "image/png", true},
      {{.bytes = jpeg, .content_type = "image/jpeg"}, "image/jpeg", true},
      {{.bytes = "<svg/>", .content_type = "image/svg+xml"}, "返回内容不是支持的图片", false},
      {{.bytes = png(), .content_type = "image/jpeg"}, "返回内容不是支持的图片", false},
      {{.bytes = png(), .content_type = "image/pngx"}, "返回内容不是支持的图片", false},
      {{.bytes = png(), .content_type = "image/png\x7f"}, "返回内容不是支持的图片", false},
      {{.bytes = png(kQaImageMaxBytes), .content_type = "image/png", .chunked = true}, "image/png", true},
      {{.bytes = png(kQaImageMaxBytes + 1), .content_type = "image/png"}, "图片为空或超过大小限制", false},
      {{.bytes = png(kQaImageMaxBytes + 1), .content_type = "image/png", .chunked = true},
       "图片为空或超过大小限制", false},
      {{.bytes = "", .content_type = "image/png"}, "图片为空或超过大小限制", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.content_type + " " + std::to_string(c.image.bytes.size()));
    const std::string query = "type=" + std::to_string(n++);
    serve(query, c.image);
    hub_->clear_requests();
    const auto image = qa_fetch_image(download(query));
    if (c.ok) {
      ASSERT_TRUE(image.has_value()) << image.error().message;
      EXPECT_EQ(image->mime, c.mime_or_error);
      EXPECT_EQ(image->bytes, c.image.bytes);
    } else {
      EXPECT_THAT(image, FailsWith(Eq(c.mime_or_error)));
    }
    EXPECT_EQ(asked(), 1u);
  }
}

// A hub that does not answer is asked three times, with the designed pauses
// of at least 0.5 s and 1 s between; a sign-in that changes ends the
// download with the check's text.
TEST_F(ImageFetchTest, PausesAndTheLoginCheck) {
  serve("gone", {.bytes = png(), .failures = 3, .failure_status = 404});
  QaImageDownload slow = download("gone");
  slow.settings = QaImageSettings{};
  EXPECT_THAT(qa_fetch_image(slow), FailsWith(Eq(std::string(kImageMissingText))));
  const auto seen = arrivals();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[1] - seen[0], 500ms);
  EXPECT_GE(seen[2] - seen[1], 1000ms);

  serve("ok", {.bytes = png()});
  for (int failing_call : {1, 2}) {
    SCOPED_TRACE(failing_call);
    QaImageDownload changing = download("ok");
    auto calls = std::make_shared<int>(0);
    changing.same_login = [calls, failing_call]() -> base::Result<void> {
      if (++*calls == failing_call) return base::fail("UNAUTHORIZED: 登录已变化，请重新登录");
      return base::ok();
    };
    EXPECT_THAT(qa_fetch_image(changing), FailsWith(Eq("UNAUTHORIZED: 登录已变化，请重新登录")));
  }

  ASSERT_TRUE(hub_->set_running(false));
  hub_->clear_requests();
  EXPECT_THAT(qa_fetch_image(download("ok")), FailsWith(Eq(std::string(kImageNoAnswerText))));
  ASSERT_TRUE(hub_->set_running(true));
}

// A fourth download waits for one of the three running ones to end.
TEST_F(ImageFetchTest, ThreeDownloadsAtATime) {
  DownloadSlots slots;
  std::vector<DownloadSlots::Slot> held;
  for (int i = 0; i < 3; ++i) held.push_back(slots.take());
  std::atomic<bool> got{false};
  std::thread fourth([&] {
    const auto slot = slots.take();
    got = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (slots.waiting() == 0 && !got && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(slots.waiting(), 1u);
  EXPECT_FALSE(got);
  held.pop_back();
  fourth.join();
  EXPECT_TRUE(got);

  // Against the hub: with every answer 0.8 s late, the fourth request arrives
  // only after a first answer came.
  constexpr auto kLate = 800ms;
  serve("late", {.bytes = png(), .delay = kLate});
  DownloadSlots process_like;
  std::vector<std::thread> downloads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    downloads.emplace_back([&] {
      if (qa_fetch_image(download("late"), process_like)) ++answered;
    });
  }
  for (auto& thread : downloads) thread.join();
  EXPECT_EQ(answered, 4);
  const auto seen = arrivals();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_GE(seen[3] - seen[0], kLate);
}

class ImagePersistTest : public ImageFetchTest {
 protected:
  base::Result<QaPersistedImage> persist(std::optional<std::string> session, bool refresh, const std::string& query) {
    const QaImageDownload d = download(query);
    return qa_persist_images(home(), hub_->address(), session, d.path, refresh, d);
  }
  std::string data_url(const std::string& bytes) { return "data:image/png;base64," + base::base64_encode(bytes); }
};

// Without a session every call downloads and nothing is kept.
TEST_F(ImagePersistTest, WithoutASessionNothingIsKept) {
  serve("a", {.bytes = png()});
  for (int i = 0; i < 2; ++i) {
    const auto image = persist(std::nullopt, false, "a");
    ASSERT_TRUE(image.has_value()) << image.error().message;
    EXPECT_EQ(image->data_url, data_url(png()));
    EXPECT_FALSE(image->persisted);
  }
  EXPECT_EQ(asked(), 2u);
  EXPECT_FALSE(fs::exists(home() / "knowledge-images"));
}

// A kept image answers from the disk with the hub gone; "refresh" asks the
// hub again and replaces the kept file.
TEST_F(ImagePersistTest, KeptImagesAnswerOffline) {
  serve("a", {.bytes = png(100)});
  auto first = persist("{" + kSession + "}", false, "a");
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(first->persisted);

  ASSERT_TRUE(hub_->set_running(false));
  auto offline = persist(kSession, false, "a");
  ASSERT_TRUE(offline.has_value()) << offline.error().message;
  EXPECT_EQ(offline->data_url, data_url(png(100)));
  EXPECT_TRUE(offline->persisted);
  EXPECT_THAT(persist(kSession, true, "a"), FailsWith(Eq(std::string(kImageNoAnswerText))));
  ASSERT_TRUE(hub_->set_running(true));

  serve("a", {.bytes = png(200)});
  hub_->clear_requests();
  auto refreshed = persist(kSession, true, "a");
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  EXPECT_EQ(refreshed->data_url, data_url(png(200)));
  EXPECT_EQ(asked(), 1u);
  ASSERT_TRUE(hub_->set_running(false));
  EXPECT_EQ(persist(kSession, false, "a").value_or(QaPersistedImage{}).data_url, data_url(png(200)));
  ASSERT_TRUE(hub_->set_running(true));
}

// A store that cannot keep the image still shows it; a deleted session
// answers IMAGE_SESSION_DELETED without asking the hub; a bad session id is
// refused.
TEST_F(ImagePersistTest, StoreFailuresAndDeletedSessions) {
  serve("a", {.bytes = png()});
  std::ofstream(home() / "knowledge-images") << "not a folder";
  auto unkept = persist(kSession, false, "a");
  ASSERT_TRUE(unkept.has_value()) << unkept.error().message;
  EXPECT_EQ(unkept->data_url, data_url(png()));
  EXPECT_FALSE(unkept->persisted);
  fs::remove(home() / "knowledge-images");

  ASSERT_TRUE(persist(kSession, false, "a").has_value());
  ASSERT_THAT(qa_mark_session_deleted(home(), hub_->address(), kSession), zelqa::testing::Succeeds());
  hub_->clear_requests();
  for (bool refresh : {false, true}) {
    EXPECT_THAT(persist(kSession, refresh, "a"), FailsWith(Eq(std::string(kImageSessionDeletedText))));
  }
  EXPECT_EQ(asked(), 0u);
  EXPECT_THAT(persist("not-a-uuid", false, "a"), FailsWith(Eq("会话标识无效")));

  // A session deleted while its image was downloaded refuses the image.
  const std::string other = "7a1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  peers::HubReply deleting;
  deleting.builtin = true;
  deleting.on_arrival = [this, other] { ASSERT_TRUE(qa_mark_session_deleted(home(), hub_->address(), other)); };
  hub_->script("GET", peers::kHubImagePath, deleting);
  EXPECT_THAT(persist(other, false, "a"), FailsWith(Eq(std::string(kImageSessionDeletedText))));
  EXPECT_EQ(asked(), 1u);
}

// The action as the question-answering client hands it over: the body's
// `sessionId` (any UUID form; null for none; anything else refused), only a
// JSON true as `refresh`, and the same-login check against the references
// taken before the call.
TEST_F(ImagePersistTest, TheActionReadsItsBody) {
  serve("a", {.bytes = png()});
  const account::HubAccountRefs refs{"account", "epoch"};
  auto current = std::make_shared<account::HubAccountRefs>(refs);
  QaAccount account;
  account.refs = [current]() -> base::Result<account::HubAccountRefs> { return *current; };
  const auto action = [&](const nlohmann::json& body) {
    const QaImageCall call{.request = {.path = std::string(peers::kHubImagePath) + "?a", .method = "GET", .body = {}},
                           .body = body,
                           .credentials = {.hub = hub_->address(), .token = token_},
                           .refs = refs};
    return qa_image_branch(home(), account, call, {.first_pause = 10ms, .second_pause = 20ms});
  };
  const nlohmann::json shown{{"persisted", true}, {"src", data_url(png())}};
  EXPECT_THAT(action({{"url", "x"}, {"sessionId", "urn:uuid:" + kSession}}), HoldsValue(Eq(shown)));
  hub_->clear_requests();
  EXPECT_THAT(action({{"sessionId", kSession}, {"refresh", "true"}}), HoldsValue(Eq(shown)));
  EXPECT_EQ(asked(), 0u);
  EXPECT_THAT(action({{"sessionId", kSession}, {"refresh", true}}), HoldsValue(Eq(shown)));
  EXPECT_EQ(asked(), 1u);
  EXPECT_THAT(action({{"sessionId", nullptr}}),
              HoldsValue(Eq(nlohmann::json{{"persisted", false}, {"src", data_url(png())}})));
  for (const nlohmann::json& bad : {nlohmann::json(5), nlohmann::json(""), nlohmann::json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THAT(action({{"sessionId", bad}}), FailsWith(Eq("会话标识无效")));
  }
  *current = {"another account", "epoch"};
  EXPECT_THAT(action({{"sessionId", kSession}}), FailsWith(Eq("UNAUTHORIZED: 登录已变化，请重新登录")));
}

}  // namespace
}  // namespace zelqa::knowledge
