// The `cloud_qa` command's routing: which route answers each action, which
// run on the blocking pool and which in place, that every call is answered
// once (also when a pool task is thrown away or throws), that a chat's events
// reach the page's channel, and that a channel whose page is gone says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command_call.h"
#include "knowledge/cloud_qa_command.h"
#include "shell/responder.h"
#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// Tasks given to the pool wait here until the test runs (or drops) them.
struct HeldPool {
  std::deque<std::move_only_function<void()>> tasks;
  command::TaskRunner runner() {
    return [this](std::move_only_function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

struct Answer {
  std::optional<shell::Responder::Answer> value;
  int count = 0;
  command::Responder responder() {
    return command::Responder([this](shell::Responder::Answer answer) {
      ++count;
      value = std::move(answer);
    });
  }
};

class CloudQaRouting : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = std::make_shared<CloudQaRoutes>();
    r->account_home = "/home/ann/account";
    r->blocking = [this](std::string_view action, const json& body) -> base::Result<json> {
      calls_.push_back("blocking " + std::string(action));
      return json{{"route", "blocking"}, {"body", body}};
    };
    r->begin = [this](std::string_view action, const json&) -> base::Result<json> {
      calls_.push_back("begin " + std::string(action));
      return json{{"ok", true}};
    };
    r->job = [this](QaJobInput input) -> base::Result<json> {
      calls_.push_back("job " + input.action + (input.channel ? " with channel" : ""));
      job_root_ = input.root;
      if (input.channel) (*input.channel)(nlohmann::ordered_json{{"event", "progress"}, {"payload", {{"n", 1}}}});
      return json{{"answer", "ab"}};
    };
    r->cancel = [this](const json&) -> base::Result<json> {
      calls_.push_back("cancel");
      return json{{"ok", true}};
    };
    r->settings_language = [] { return std::string("en"); };
    r->save_dialog = [this](shell::FileDialogOptions options) {
      calls_.push_back("dialog " + options.default_name);
      std::promise<std::optional<std::filesystem::path>> none;
      none.set_value(std::nullopt);
      return none.get_future();
    };
    r->save_image = [this](std::future<std::optional<std::filesystem::path>> chosen,
                           std::string) -> base::Result<json> {
      calls_.push_back("save");
      return json{{"saved", chosen.get().has_value()}};
    };
    routes_ = r;
  }

  void call(std::string action, json body, std::optional<QaEventSink> channel = std::nullopt) {
    cloud_qa(routes_, pool_.runner(), std::move(action), std::move(body), std::move(channel), answer_.responder());
  }

  std::shared_ptr<const CloudQaRoutes> routes_;
  HeldPool pool_;
  Answer answer_;
  std::vector<std::string> calls_;
  std::filesystem::path job_root_;
};

// Each action reaches its route, "begin" in place and every other one on
// the blocking pool, and is answered once with the route's outcome.
TEST_F(CloudQaRouting, EveryActionReachesItsRoute) {
  struct Row {
    std::string action;
    json body;
    std::string route;
  };
  const json id{{"requestId", "x"}, {"question", "q"}};
  const std::vector<Row> rows = {
      {"list", json::object(), "blocking list"},
      {"create", {{"title", "t"}}, "blocking create"},
      {"detail", {{"id", "s"}}, "blocking detail"},
      {"message", {{"id", "s"}}, "blocking message"},
      {"delete", {{"id", "s"}}, "blocking delete"},
      {"local_drafts", {{"id", "s"}}, "blocking local_drafts"},
      {"image", {{"url", "/api/figures/proxy?x=1"}}, "blocking image"},
      {"chat", id, "job chat"},
      {"search", id, "job search"},
      // A request id of any value makes a question; its job refuses a bad one.
      {"search", {{"requestId", nullptr}}, "job search"},
      {"chat", {{"question", "q"}}, "blocking chat"},
      {"search", json::array({"requestId"}), "blocking search"},
      {"cancel", id, "cancel"},
      {"Begin", id, "blocking Begin"},
      {"rename", json::object(), "blocking rename"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action + " " + row.body.dump());
    calls_.clear();
    answer_ = Answer{};
    call(row.action, row.body);
    EXPECT_EQ(answer_.count, 0) << "answered before its pool task ran";
    EXPECT_EQ(pool_.tasks.size(), 1u);
    pool_.run_all();
    EXPECT_THAT(calls_, ElementsAre(row.route));
    EXPECT_EQ(answer_.count, 1);
  }
  EXPECT_EQ(job_root_, std::filesystem::path("/home/ann/account"));

  calls_.clear();
  answer_ = Answer{};
  call("begin", id);
  EXPECT_TRUE(pool_.tasks.empty());
  EXPECT_THAT(calls_, ElementsAre("begin begin"));
  ASSERT_EQ(answer_.count, 1);
  EXPECT_THAT(*answer_.value, HoldsValue(Eq(nlohmann::ordered_json{{"ok", true}})));
}

// A chat given the page's channel hands it to its job; without one the job
// has none.
TEST_F(CloudQaRouting, ChatHandsTheChannelToItsJob) {
  std::vector<std::string> seen;
  call("chat", json{{"requestId", "x"}}, QaEventSink([&](nlohmann::ordered_json message) {
         seen.push_back(message.dump());
         return true;
       }));
  pool_.run_all();
  EXPECT_THAT(calls_, ElementsAre("job chat with channel"));
  EXPECT_THAT(seen, ElementsAre(R"({"event":"progress","payload":{"n":1}})"));
  EXPECT_THAT(*answer_.value, HoldsValue(Eq(nlohmann::ordered_json{{"answer", "ab"}})));
}

// A route's error text is the command's rejection unchanged; a pool task
// that throws, or is thrown away at shutdown, still answers once, with the
// route's failure text for the blocking actions and the image save.
TEST_F(CloudQaRouting, FailuresAnswerOnce) {
  auto routes = std::make_shared<CloudQaRoutes>(*routes_);
  routes->blocking = [](std::string_view, const json&) -> base::Result<json> { return base::fail("会话标识无效"); };
  routes_ = routes;

  call("detail", json::object());
  pool_.run_all();
  EXPECT_THAT(*answer_.value, FailsWith(Eq("会话标识无效")));

  routes->blocking = [](std::string_view, const json&) -> base::Result<json> { throw std::runtime_error("boom"); };
  answer_ = Answer{};
  call("image", json::object());
  pool_.run_all();
  ASSERT_EQ(answer_.count, 1);
  EXPECT_THAT(*answer_.value, FailsWith(Eq(std::string(kQaBlockingTaskFailedText))));

  struct Row {
    std::string action;
    std::string text;
  };
  for (const Row& row : std::vector<Row>{{"list", std::string(kQaBlockingTaskFailedText)},
                                         {"save_image", std::string(kQaImageSaveTaskFailedText)}}) {
    SCOPED_TRACE(row.action);
    answer_ = Answer{};
    call(row.action, json::object());
    pool_.tasks.clear();  // the pool shut down before the task ran
    ASSERT_EQ(answer_.count, 1);
    EXPECT_THAT(*answer_.value, FailsWith(Eq(row.text)));
  }
}

// "save_image" whose body holds no image data fails before any dialog opens.
TEST_F(CloudQaRouting, SaveImageWithoutDataOpensNoDialog) {
  call("save_image", json::object());
  pool_.run_all();
  EXPECT_THAT(*answer_.value, FailsWith(Eq("图片格式无效")));
  EXPECT_TRUE(calls_.empty());
}

// A page's channel: messages reach the page's handler while the page that
// made it is shown; after the view loads another page, or the shell is
// gone, a send says the channel is gone and delivers nothing.
TEST(QaPageChannel, SendFailsOnceItsPageIsGone) {
  struct Sink : shell::BridgeSink {
    std::uint64_t page = 3;
    std::vector<std::string> delivered;
    void deliver(const std::string& view, nlohmann::ordered_json message) override {
      delivered.push_back(view + " " + message.dump());
    }
    std::uint64_t page_of(const std::string&) override { return page; }
  };
  auto sink = std::make_shared<Sink>();
  auto channel = shell::Channel::decode(json{{"__zelqaChannel", 7}}, "ui", sink);
  ASSERT_TRUE(channel) << channel.error().message;
  EXPECT_TRUE(channel->try_send({{"event", "a"}}));
  sink->page = 4;
  EXPECT_FALSE(channel->try_send({{"event", "b"}}));
  EXPECT_THAT(sink->delivered, ElementsAre(R"(ui {"id":7,"kind":"channel","message":{"event":"a"}})"));

  auto fresh = shell::Channel::decode(json{{"__zelqaChannel", 8}}, "ui", sink);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->try_send({{"event", "c"}}));
  sink.reset();
  EXPECT_FALSE(fresh->try_send({{"event", "d"}}));
}

}  // namespace
}  // namespace zelqa::knowledge
