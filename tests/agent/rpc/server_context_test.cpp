// The small value rules of the agent RPC command: finding a conversation in
// the agent's list, walking a record's members, and the effort levels.
#include "agent/rpc/server_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;

// The first object whose "sessionId" is the text; other shapes are passed over.
TEST(ServerContextValuesTest, FindBySessionId) {
  const json items = json::parse(
      R"([1, {"sessionId": 5}, {"sessionId": "s-1", "n": 1}, {"sessionId": "s-1", "n": 2}])");
  const json* found = find_by_session_id(items, "s-1");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ((*found)["n"], 1);
  EXPECT_EQ(find_by_session_id(items, "s-2"), nullptr);
  EXPECT_EQ(find_by_session_id(json::object({{"sessionId", "s-1"}}), "s-1"), nullptr);
}

// A step into anything but an object, or a missing member, finds nothing.
TEST(ServerContextValuesTest, MemberPath) {
  const json record = json::parse(R"({"a": {"b": [{"c": 1}], "d": {"e": null}}})");
  EXPECT_EQ(member_path(record, {"a", "d", "e"}), &record["a"]["d"]["e"]);
  EXPECT_EQ(member_path(record, {}), &record);
  EXPECT_EQ(member_path(record, {"a", "b", "c"}), nullptr);
  EXPECT_EQ(member_path(record, {"a", "x"}), nullptr);
  EXPECT_EQ(member_path(json("text"), {"a"}), nullptr);
}

TEST(ServerContextValuesTest, EffortLevels) {
  for (const char* level : {"none", "low", "high", "max"})
    EXPECT_TRUE(is_effort_level(level)) << level;
  for (const char* other : {"", "High", "medium", "max "})
    EXPECT_FALSE(is_effort_level(other)) << other;
}

}  // namespace
}  // namespace zelqa::agent::rpc
