#include "research/education_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "net/http_client.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;
namespace fs = std::filesystem;

class EducationServiceTest : public ::testing::Test {
 protected:
  EducationSetup setup(const std::string& script) {
    EducationSetup s;
    s.node = zelqa::testing::node_on_path();
    s.script = script;
    s.service_dir = temp_ / "education-service";
    s.content_dir = temp_ / "education-content";
    s.uv = temp_ / "bin" / "uv";
    return s;
  }
  EducationSetup fake() { return setup(zelqa::testing::source_path("tests/research/fake_education.cjs")); }

  // The fake's log: one object per start, one per end of its input.
  std::vector<json> log() {
    std::vector<json> lines;
    const std::string text = zelqa::testing::read_text(log_);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(json::parse(text.substr(at, end - at)));
      at = end + 1;
    }
    return lines;
  }
  std::vector<json> starts() {
    std::vector<json> found;
    for (const json& line : log()) {
      if (line.contains("record")) found.push_back(line);
    }
    return found;
  }
  base::Result<std::string> ensure(EducationService& service) {
    return service.ensure(temp_ / "account", [this]() -> base::Result<EducationBridge> {
      ++bridges_;
      return EducationBridge{.base_url = "http://127.0.0.1:9/v1", .token = "bridge-token"};
    });
  }

  zelqa::testing::TempDir temp_;
  fs::path log_ = temp_ / "starts.log";
  std::atomic<int> bridges_ = 0;
};

// The start record, and a process started once and reused: two starts at
// once answer one address from one process.
TEST_F(EducationServiceTest, StartsOnceWithItsRecordAndIsReused) {
  zelqa::testing::ScopedEnv env({{"ZELQA_FAKE_EDUCATION", "serve"},
                                 {"ZELQA_FAKE_EDUCATION_LOG", log_.string()},
                                 {"NODE_OPTIONS", "--max-old-space-size=512"}});
  EducationService service(fake());
  auto second = std::async(std::launch::async, [&] { return ensure(service); });
  auto first = ensure(service);
  ASSERT_THAT(first, Succeeds());
  EXPECT_THAT(second.get(), HoldsValue(*first));
  EXPECT_THAT(ensure(service), HoldsValue(*first));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(bridges_, 1) << "the bridge is asked only for a start";
  const json started = starts().at(0);
  EXPECT_EQ(started["nodeOptions"], nullptr) << "NODE_OPTIONS is not passed on";
  const json& record = started["record"];
  const std::string control = record["control"];
  EXPECT_THAT(control, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(record, json({{"control", control},
                          {"directory", (temp_ / "education-content").string()},
                          {"llm", {{"API_KEY", "bridge-token"}, {"BASE_URL", "http://127.0.0.1:9/v1"}, {"MODEL", "zelqa"}}},
                          {"service", (temp_ / "education-service").string()},
                          {"state", (temp_ / "account" / "education").string()},
                          {"uv", (temp_ / "bin" / "uv").string()}}));
}

// The delete call: a POST to "/control/delete" with the path form-encoded
// after the address's own query and this start's token in its header; the
// service's JSON is the answer whatever its status.
TEST_F(EducationServiceTest, DeleteCallCarriesThePathAndTheToken) {
  zelqa::testing::ScopedEnv env({{"ZELQA_FAKE_EDUCATION", "serve"}, {"ZELQA_FAKE_EDUCATION_LOG", log_.string()}});
  EducationService service(fake());
  ASSERT_THAT(ensure(service), Succeeds());
  EXPECT_THAT(service.delete_job("/api/review/rebuttal/jobs/job_1-a", [] { return true; }),
              HoldsValue(json({{"error", "forbidden"}})));
  std::vector<json> requests;
  for (const json& line : log()) {
    if (line.contains("method")) requests.push_back(line);
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], json({{"method", "POST"},
                               {"url", "/control/delete?v=1&path=%2Fapi%2Freview%2Frebuttal%2Fjobs%2Fjob_1-a"},
                               {"control", starts().at(0)["record"]["control"]}}));
}

// A service that exited is replaced at the next start, with a new token; a
// stop ends the running one, whose input then ends, and a second stop does
// nothing.
TEST_F(EducationServiceTest, ExitedServiceIsReplacedAndStopEndsIt) {
  zelqa::testing::ScopedEnv env({{"ZELQA_FAKE_EDUCATION", "exit"}, {"ZELQA_FAKE_EDUCATION_LOG", log_.string()}});
  EducationService service(fake());
  ASSERT_THAT(ensure(service), Succeeds());
  const auto first_pid = service.process_id();
  ASSERT_TRUE(first_pid);
  ASSERT_TRUE(zelqa::testing::process_ends_within(*first_pid));
  setenv("ZELQA_FAKE_EDUCATION", "serve", 1);
  ASSERT_THAT(ensure(service), Succeeds());
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_NE(starts()[0]["record"]["control"], starts()[1]["record"]["control"]);
  const auto second_pid = service.process_id();
  ASSERT_TRUE(second_pid && *second_pid != *first_pid);
  EXPECT_FALSE(zelqa::testing::process_ended(*second_pid)) << "its input stays open while it runs";

  service.stop();
  EXPECT_FALSE(service.process_id());
  EXPECT_TRUE(zelqa::testing::process_ended(*second_pid));
  service.stop();
  EXPECT_EQ(starts().size(), 2u);
}

// What the first line says decides the start; every failure ends the
// process and keeps no record.
TEST_F(EducationServiceTest, ReplyLines) {
  struct Case {
    const char* mode;
    std::string text;
  } const cases[] = {
      {"error", "服务自检失败"},
      {"neither", std::string(kEducationConnectText)},
      {"garbage", std::string(kEducationStartText)},
      {"public", std::string(kEducationAddressText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(log_);
    zelqa::testing::ScopedEnv env({{"ZELQA_FAKE_EDUCATION", c.mode}, {"ZELQA_FAKE_EDUCATION_LOG", log_.string()}});
    EducationService service(fake());
    EXPECT_THAT(ensure(service), FailsWith(::testing::Eq(c.text)));
    EXPECT_FALSE(service.process_id());
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_TRUE(zelqa::testing::process_ended(starts()[0]["pid"].get<pid_t>()));
  }
  EducationSetup missing = fake();
  missing.node = temp_ / "no-node";
  EducationService service(missing);
  EXPECT_THAT(ensure(service), FailsWith(::testing::Eq(std::string(kEducationSpawnText))));
  EducationService refused(fake());
  EXPECT_THAT(refused.ensure(temp_.path(), [] { return base::Result<EducationBridge>(base::fail("对话连接忙，请重试")); }),
              FailsWith(::testing::Eq("对话连接忙，请重试")));
}

// A service that never answers is ended at the reply limit; a stop while a
// start waits makes the start give up at once instead of waiting behind it.
TEST_F(EducationServiceTest, SilentServiceTimesOutAndAStopCutsAStartShort) {
  zelqa::testing::ScopedEnv env({{"ZELQA_FAKE_EDUCATION", "silent"}, {"ZELQA_FAKE_EDUCATION_LOG", log_.string()}});
  EducationSetup quick = fake();
  // Long enough for Node to start and log itself on a loaded machine: a
  // shorter limit could end the fake before its start record.
  quick.reply_limit = std::chrono::seconds(10);
  EducationService timing_out(quick);
  EXPECT_THAT(ensure(timing_out), FailsWith(::testing::Eq(std::string(kEducationTimeoutText))));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_TRUE(zelqa::testing::process_ended(starts()[0]["pid"].get<pid_t>()));

  EducationService service(fake());  // the full ten minutes
  auto start = std::async(std::launch::async, [&] { return ensure(service); });
  ASSERT_TRUE(zelqa::testing::eventually([&] { return starts().size() == 2; }, zelqa::testing::kHangLimit));
  const auto stopping = std::chrono::steady_clock::now();
  service.stop();
  ASSERT_EQ(start.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(60));
  EXPECT_THAT(start.get(), FailsWith(::testing::Eq(std::string(kEducationStartText))));
  EXPECT_TRUE(zelqa::testing::process_ends_within(starts()[1]["pid"].get<pid_t>()));
}

// Only a review job's path may be deleted: anything else is refused before
// the user is asked.
TEST(EducationDeleteTarget, Paths) {
  struct Case {
    std::string path;
    bool accepted;
  } const cases[] = {
      {"/api/review/rebuttal/jobs/job-1_A", true},
      {"/api/review/ppt/jobs/" + std::string(80, 'a'), true},
      {"x/api/review/ppt/jobs/a", true},
      {"/api/review/ppt/jobs/" + std::string(81, 'a'), false},
      {"/api/review/ppt/jobs/a.b", false},
      {"/api/review/ppt/jobs/", false},
      {"/api/review/slides/jobs/a", false},
      {"/api/review/ppt/jobs/a/b", false},
      {"/api/review/ppt/jobs/..", false},
      {"/api/review/ppt/jobs/a%2F..", false},
      {"/api/review/rebuttal", false},
  };
  EducationService service(EducationSetup{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_delete_target(c.path), c.accepted);
    int asked = 0;
    const auto answer = service.delete_job(c.path, [&] {
      ++asked;
      return true;
    });
    if (c.accepted) {
      EXPECT_EQ(asked, 1);
      EXPECT_THAT(answer, FailsWith(::testing::Eq(std::string(kEducationNotOpenText))));
    } else {
      EXPECT_EQ(asked, 0);
      EXPECT_THAT(answer, FailsWith(::testing::Eq(std::string(kEducationDeleteTargetText))));
    }
  }
  EXPECT_THAT(service.delete_job("/api/review/ppt/jobs/a", [] { return false; }),
              FailsWith(::testing::Eq(std::string(kEducationDeleteCancelledText))));
}

// Only plain http on 127.0.0.1 with a port is taken as the service's address.
TEST(EducationServiceUrl, OnlyLoopbackHttp) {
  EXPECT_TRUE(is_loopback_service_url("http://127.0.0.1:4100/"));
  EXPECT_TRUE(is_loopback_service_url("http://127.0.0.1:4100/?access=ab"));
  for (const char* refused : {"https://127.0.0.1:4100/", "http://localhost:4100/", "http://127.0.0.2:4100/",
                              "http://example.com:4100/", "http://u:p@127.0.0.1:4100/", "http://127.0.0.1/",
                              "file:///tmp/x", "http://127.0.0.1.example.com:80/"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(is_loopback_service_url(refused));
  }
}

// The shipped service: its page and API want the access key of its address;
// a delete reaches its control call with the token of this start, the path
// form-encoded in the query, and answers the service's JSON whatever the
// status.
TEST_F(EducationServiceTest, ShippedServiceDeletesWithTheControlToken) {
  const fs::path script = fs::path(zelqa::testing::runtime_dir()) / "ssh" / "education.cjs";
  ASSERT_TRUE(fs::exists(script));
  EducationService service(setup(script.string()));
  auto url = ensure(service);
  ASSERT_THAT(url, Succeeds());
  const auto parsed = base::Url::parse(*url);
  ASSERT_THAT(parsed, Succeeds());
  ASSERT_TRUE(parsed->query() && parsed->query()->starts_with("access="));
  const std::string access = parsed->query()->substr(7);
  const std::string origin = "http://127.0.0.1:" + std::to_string(*parsed->port());
  const auto send = [&](std::string method, std::string path, std::optional<std::string> body,
                        net::HttpHeaders headers) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = origin + path;
    request.body = std::move(body);
    request.headers = std::move(headers);
    request.use_proxy = false;
    return net::http_send(request);
  };
  auto page = send("GET", "/?access=" + access, std::nullopt, {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(send("GET", "/", std::nullopt, {})->status, 403);
  EXPECT_EQ(send("GET", "/api/review/ppt/jobs", std::nullopt, {})->status, 403);
  auto created = send("POST", "/api/review/ppt/jobs", R"({"title":"组会报告"})", {{"X-Zelqa-Access", access}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201);
  const std::string id = json::parse(created->body)["id"];
  EXPECT_TRUE(fs::exists(temp_ / "account" / "education" / "ppt" / id));

  auto deleted = service.delete_job("/api/review/ppt/jobs/" + id, [] { return true; });
  EXPECT_THAT(deleted, HoldsValue(json({{"deleted", true}, {"id", id}})));
  EXPECT_FALSE(fs::exists(temp_ / "account" / "education" / "ppt" / id));
  EXPECT_THAT(service.delete_job("/api/review/ppt/jobs/" + id, [] { return true; }),
              HoldsValue(json({{"error", "not found"}})));
  // Without this start's token nothing is deleted.
  auto guessed = send("POST", "/control/delete?path=%2Fapi%2Freview%2Fppt%2Fjobs%2F" + id, std::string(),
                      {{"X-Zelqa-Control", "00000000-0000-4000-8000-000000000000"}});
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 403);

  // The start record's key and token travelled on the service's input only.
  for (const auto& entry : fs::recursive_directory_iterator(temp_ / "account")) {
    if (entry.is_regular_file()) {
      EXPECT_THAT(zelqa::testing::read_text(entry.path()), ::testing::Not(::testing::HasSubstr("bridge-token")));
    }
  }
  const auto pid = service.process_id();
  ASSERT_TRUE(pid);
  service.stop();
  EXPECT_TRUE(zelqa::testing::process_ended(*pid));
  EXPECT_THAT(service.delete_job("/api/review/ppt/jobs/" + id, [] { return true; }),
              FailsWith(::testing::Eq(std::string(kEducationNotOpenText))));
}

}  // namespace
}  // namespace zelqa::research
