// The pure parts of the SSH runtime: deadlines, lane keys, the reply's
// error rule, the command content check and the lane lock.
#include "remote/connection/ssh_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "remote/connection/breakable_lock.h"
#include "testing/matchers.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;
using testing::FailsWith;
using testing::HoldsValue;
using ::testing::Eq;

json with_timeout(const json& value) { return {{"operation", "execute"}, {"timeoutSeconds", value}}; }

// One-call deadlines: max(t, 5) + 15 for a non-negative integer, 45 for
// anything else, none for 0; the sum saturates.
TEST(SshRuntimeDeadlines, OneCallTable) {
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* name;
    json request;
    std::optional<std::uint64_t> seconds;
  } rows[] = {
      {"3", with_timeout(3), 20},
      {"100", with_timeout(100), 115},
      {"5", with_timeout(5), 20},
      {"1", with_timeout(1), 20},
      {"absent", json{{"operation", "execute"}}, 45},
      {"negative", with_timeout(-3), 45},
      {"fractional", with_timeout(2.5), 45},
      {"whole but written as a fraction", with_timeout(3.0), 45},
      {"text", with_timeout("3"), 45},
      {"null", with_timeout(nullptr), 45},
      {"zero", with_timeout(0), std::nullopt},
      {"saturates", with_timeout(top), top},
      {"saturates just below", with_timeout(top - 10), top},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(one_call_deadline_seconds(row.request), row.seconds);
  }
}

// Pool deadlines: 45 unless "timeoutSeconds" is a number; 90 for 0.
TEST(SshRuntimeDeadlines, PoolTable) {
  const struct {
    const char* name;
    json request;
    std::uint64_t seconds;
  } rows[] = {
      {"0", with_timeout(0), 90},
      {"absent", json{{"operation", "execute"}}, 45},
      {"text", with_timeout("10"), 45},
      {"boolean", with_timeout(true), 45},
      {"10", with_timeout(10), 25},
      {"1", with_timeout(1), 20},
      {"100", with_timeout(100), 115},
      {"negative number", with_timeout(-1), 45},
      {"fractional number", with_timeout(0.5), 45},
      {"saturates", with_timeout(std::numeric_limits<std::uint64_t>::max()),
       std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pool_reply_deadline_seconds(row.request), row.seconds);
  }
}

// The lane is the login (as the request states it) and whether the request
// asked for the control lane with the JSON value true.
TEST(SshLaneKey, LoginAndControlFlag) {
  const json base = {{"host", "10.0.0.7"}, {"port", 22}, {"username", "lin"}, {"command", "ls"}};
  const auto key = [](json request) { return ssh_lane_key("/n/node", "/s/client.cjs", request); };
  EXPECT_EQ(key(base), R"(["/n/node","/s/client.cjs","10.0.0.7",22,"lin",false])");

  json control = base;
  control["controlLane"] = true;
  EXPECT_EQ(key(control), R"(["/n/node","/s/client.cjs","10.0.0.7",22,"lin",true])");

  const struct {
    const char* name;
    json flag;
  } ordinary[] = {{"text true", "true"}, {"false", false}, {"one", 1}, {"null", nullptr}};
  for (const auto& row : ordinary) {
    SCOPED_TRACE(row.name);
    json request = base;
    request["controlLane"] = row.flag;
    EXPECT_EQ(key(request), key(base));
  }

  json other_command = base;
  other_command["command"] = "sleep 3";
  other_command["timeoutSeconds"] = 9;
  EXPECT_EQ(key(other_command), key(base)) << "only the login picks the lane";
  EXPECT_EQ(key(json::object()), R"(["/n/node","/s/client.cjs",null,null,null,false])");
  json text_port = base;
  text_port["port"] = "22";
  EXPECT_NE(key(text_port), key(base)) << "values are taken as they stand";
}

// Only an object whose "error" is a string is a failure.
TEST(SshRuntimeReply, ErrorRule) {
  EXPECT_THAT(runtime_reply_result(json{{"error", "服务器拒绝登录"}, {"stdout", ""}}), FailsWith(Eq("服务器拒绝登录")));
  EXPECT_THAT(runtime_reply_result(json{{"error", ""}}), FailsWith(Eq("")));
  const json results[] = {json{{"error", 7}}, json{{"error", nullptr}}, json::array({"error"}), json("error"),
                          json{{"stdout", "x"}, {"exitCode", 0}}, json(nullptr)};
  for (const auto& value : results) {
    SCOPED_TRACE(value.dump());
    EXPECT_THAT(runtime_reply_result(value), HoldsValue(Eq(value)));
  }
}

// 6 MiB pass, one byte more or a NUL anywhere does not.
TEST(CommandContent, SizeAndNul) {
  EXPECT_THAT(check_command_content(std::string(6'291'456, 'a')), testing::Succeeds());
  EXPECT_THAT(check_command_content(""), testing::Succeeds());
  EXPECT_THAT(check_command_content("echo 你好"), testing::Succeeds());
  EXPECT_THAT(check_command_content(std::string(6'291'457, 'a')), FailsWith(Eq("执行内容超过 6 MB 或包含无效字符")));
  for (const std::string& text : {std::string("\0ls", 3), std::string("ls\0", 3), std::string("l\0s", 3)}) {
    EXPECT_THAT(check_command_content(text), FailsWith(Eq("执行内容超过 6 MB 或包含无效字符")));
  }
}

// A holder that leaves by an exception breaks the lock for everyone after;
// an ordinary release does not.
TEST(BreakableLock, ExceptionBreaksIt) {
  BreakableLock lock;
  {
    auto hold = lock.try_take();
    ASSERT_TRUE(hold);
    EXPECT_FALSE(hold->broken());
    EXPECT_FALSE(lock.try_take()) << "held";
  }
  {
    auto hold = lock.try_take();
    ASSERT_TRUE(hold);
    EXPECT_FALSE(hold->broken()) << "a normal release";
  }
  EXPECT_THROW(
      {
        auto hold = lock.try_take();
        ASSERT_TRUE(hold);
        throw std::runtime_error("half done");
      },
      std::runtime_error);
  auto hold = lock.try_take();
  ASSERT_TRUE(hold) << "released while unwinding";
  EXPECT_TRUE(hold->broken());
}

// A hold taken while another exception is already unwinding (a destructor's
// work) is not broken by that older exception.
TEST(BreakableLock, OlderExceptionDoesNotBreakIt) {
  BreakableLock lock;
  struct TakesInDestructor {
    BreakableLock* lock;
    ~TakesInDestructor() {
      auto hold = lock->try_take();
    }
  };
  try {
    TakesInDestructor taker{&lock};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  auto hold = lock.try_take();
  ASSERT_TRUE(hold);
  EXPECT_FALSE(hold->broken());
}

}  // namespace
}  // namespace zelqa::remote::connection
