#include "shell/bridge_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "shell/responder.h"
#include "testing/matchers.h"

namespace zelqa::shell {
namespace {

using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// A page's call id is read as a signed 64-bit whole number: the largest one
// and negative ones stay as sent, and one above the range (which a bare JSON
// reader holds as unsigned) is out of range, never wrapped to a negative id
// that would answer a call the page did not make.
TEST(BridgeProtocol, CallIdsOutsideTheSignedRangeAreRefused) {
  struct Case {
    std::string id;
    std::optional<std::int64_t> read;
  };
  const std::vector<Case> cases = {
      {"1", 1},
      {"-5", -5},
      {"9223372036854775807", kMaxId},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.0", std::nullopt},
      {"\"1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto request =
        parse_bridge_message(R"({"id":)" + c.id + R"(,"cmd":"app_info"})" + "\n{}");
    ASSERT_EQ(request.has_value(), c.read.has_value());
    if (request) {
      EXPECT_EQ(request->id, *c.read);
      EXPECT_EQ(request->name, "app_info");
    }
  }
}

// A channel id is read the same way: one above the signed range is no
// channel, and the argument is refused as such.
TEST(BridgeProtocol, ChannelIdsOutsideTheSignedRangeAreRefused) {
  struct Case {
    std::string argument;
    std::optional<std::int64_t> id;
  };
  const std::vector<Case> cases = {
      {R"({"__zelqaChannel":7})", 7},
      {R"({"__zelqaChannel":9223372036854775807})", kMaxId},
      {R"({"__zelqaChannel":9223372036854775808})", std::nullopt},
      {R"({"__zelqaChannel":18446744073709551615})", std::nullopt},
      {R"({"__zelqaChannel":7.5})", std::nullopt},
      {R"({"__zelqaChannel":7,"x":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    auto channel = Channel::decode(nlohmann::json::parse(c.argument), "ui", {});
    if (c.id) {
      ASSERT_THAT(channel, HoldsValue(::testing::_));
      EXPECT_EQ(channel->id(), *c.id);
    } else {
      EXPECT_THAT(channel, FailsWith(HasSubstr("expected a channel")));
    }
  }
}

}  // namespace
}  // namespace zelqa::shell
