// The personal-compute tools' arguments decoded into their typed call: what
// each of the four bodies keeps, and the ids the agent's shell adds, read
// only as texts. (Which tool takes which body: tests/toolserver.)
#include "remote/compute/compute_tool_call.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;

const json kFull = {{"serverId", "srv"},
                    {"_sessionId", "conv"},
                    {"context", {{"projectId", "forged"}}},
                    {"_zelqaRecoveryExecutionId", "key"},
                    {"_zelqaRecoveryCallId", "call"},
                    {"_zelqaRecoveryArgsHash", "digest"},
                    {"mode", "cluster"},
                    {"path", "/data"}};

json with(json arguments, const json& changed) {
  arguments.update(changed);
  return arguments;
}

json without(json arguments, std::initializer_list<const char*> keys) {
  for (const char* key : keys) arguments.erase(key);
  return arguments;
}

// Each body keeps what its tools hand on and nothing the shell added that
// they do not; a server id or conversation of another type reads as
// missing, and the recovery ids come only from texts, with the
// conversation, for "workflow_prepare".
TEST(ComputeToolCall, EachBodyKeepsWhatItsToolsHandOn) {
  const PrepareRecoveryIds ids{.session_id = "conv", .call_id = "call", .args_hash = "digest"};
  const json prepared = {{"mode", "cluster"}, {"path", "/data"}};
  const struct {
    const char* name;
    ToolBody shape;
    json arguments;
    std::string server_id;
    std::optional<std::string> session_id;
    std::optional<PrepareRecoveryIds> recovery;
    json body;
  } cases[] = {
      {"as sent", ToolBody::as_sent, kFull, "srv", "conv", std::nullopt, kFull},
      {"as sent, odd ids", ToolBody::as_sent, with(kFull, {{"serverId", 7}, {"_sessionId", 8}}), "",
       std::nullopt, std::nullopt, with(kFull, {{"serverId", 7}, {"_sessionId", 8}})},
      {"placement",
       ToolBody::placement,
       with(kFull, {{"confirmation", nullptr}}),
       "srv",
       "conv",
       std::nullopt,
       {{"context", {{"sessionId", "conv"}}}, {"mode", "cluster"}, {"confirmation", nullptr}}},
      {"placement quotes an odd conversation",
       ToolBody::placement,
       without(with(kFull, {{"_sessionId", 12}}), {"mode"}),
       "srv",
       std::nullopt,
       std::nullopt,
       {{"context", {{"sessionId", 12}}}}},
      {"placement without a conversation",
       ToolBody::placement,
       without(kFull, {"_sessionId"}),
       "srv",
       std::nullopt,
       std::nullopt,
       {{"context", {{"sessionId", nullptr}}}, {"mode", "cluster"}}},
      {"conversation", ToolBody::conversation, kFull, "srv", "conv", std::nullopt,
       without(kFull, {"serverId", "_sessionId"})},
      {"conversation, odd ids", ToolBody::conversation,
       with(kFull, {{"serverId", nullptr}, {"_sessionId", json::array({"conv"})}}), "",
       std::nullopt, std::nullopt, without(kFull, {"serverId", "_sessionId"})},
      {"prepare", ToolBody::prepare, kFull, "srv", "conv", ids, prepared},
      {"prepare, call id no text", ToolBody::prepare, with(kFull, {{"_zelqaRecoveryCallId", 5}}),
       "srv", "conv", std::nullopt, prepared},
      {"prepare, digest no text", ToolBody::prepare,
       with(kFull, {{"_zelqaRecoveryArgsHash", nullptr}}), "srv", "conv", std::nullopt, prepared},
      {"prepare without a digest", ToolBody::prepare, without(kFull, {"_zelqaRecoveryArgsHash"}),
       "srv", "conv", std::nullopt, prepared},
      {"prepare, conversation no text", ToolBody::prepare, with(kFull, {{"_sessionId", 3}}), "srv",
       std::nullopt, std::nullopt, prepared},
      {"prepare without a conversation", ToolBody::prepare, without(kFull, {"_sessionId"}), "srv",
       std::nullopt, std::nullopt, prepared},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    const ComputeToolCall call = compute_tool_call(one.shape, one.arguments);
    EXPECT_EQ(call.server_id, one.server_id);
    EXPECT_EQ(call.session_id, one.session_id);
    EXPECT_EQ(call.recovery, one.recovery);
    EXPECT_EQ(call.body, one.body);
  }
}

// Arguments that are no object have no members: every body but the
// placement's is the arguments as they came.
TEST(ComputeToolCall, ArgumentsThatAreNoObjectStayAsTheyCame) {
  for (const json& arguments : {json(nullptr), json::array({kFull}), json("serverId")}) {
    SCOPED_TRACE(arguments.dump());
    for (const ToolBody shape : {ToolBody::as_sent, ToolBody::conversation, ToolBody::prepare}) {
      const ComputeToolCall call = compute_tool_call(shape, arguments);
      EXPECT_EQ(call.server_id, "");
      EXPECT_EQ(call.session_id, std::nullopt);
      EXPECT_EQ(call.recovery, std::nullopt);
      EXPECT_EQ(call.body, arguments);
    }
    EXPECT_EQ(compute_tool_call(ToolBody::placement, arguments).body,
              json({{"context", {{"sessionId", nullptr}}}}));
  }
}

}  // namespace
}  // namespace zelqa::remote::compute
