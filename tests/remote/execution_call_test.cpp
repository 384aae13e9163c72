// The execute tools' arguments decoded into their typed values, and the
// scope those values name. (The runs themselves: tests/remote/execution.)
#include "remote/execution/execution_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_request.h"
#include "testing/matchers.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;
using ::testing::Eq;
using testing::FailsWith;
using ::testing::HasSubstr;

// The scope names folders that runs and records already lie in, here and on
// the servers: the digest of one known scope never changes, missing ids
// hash as null and the ids as JSON texts, escapes and all.
TEST(ExecutionScope, KnownScopesKeepTheirDigests) {
  const std::string home = "/home/ana/.zelqa";
  const struct {
    ExecutionScope scope;
    const char* digest;  // of "<home>|<server id as JSON>|<conversation as JSON>"
  } cases[] = {
      {{.server_id = "srv-1", .session_id = "conversation-1"},
       "900fa7dca0882a48a1a8d76ca7d61c5a55fb8228221d6f003fcd4428762ea2a4"},
      {{.session_id = "conversation-1"},
       "351b21544e609459afd9d6356d4b63472dcfdc218d306a463585147983910dec"},
      {{.server_id = "srv-1"}, "5562e2f1b20997529aece83183cfded4be29a74aefb06213dcfeb895cfb99f0d"},
      {{}, "ef48154fbf9aab23d34376b6e704ccd542819d735a5a1bf96bea898f39bdef83"},
      {{.server_id = "服务器 \"甲\"", .session_id = "a\nb\\c"},
       "5abfdd68a055100549cab0153ce35b8db431985c05fe6796e6ea93c4a23890d0"},
  };
  for (const auto& [scope, digest] : cases) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(execution_scope(home, scope), digest);
    EXPECT_EQ(execution_scope_dir(home, scope),
              std::filesystem::path(home) / "ssh-executions" / digest);
  }
}

const std::string kKey(64, 'a');
const std::string kDigest(64, 'b');

json with(json arguments, const json& extra) {
  arguments.update(extra);
  return arguments;
}

// "execute": the command first, then the recovery ids, then the scope and
// the description; each refused with the tool's own text where it has one,
// else with the text naming the field. What the runs do not depend on
// (the id, the wait) reads as missing when it is of another type.
TEST(ExecuteCall, ArgumentsAreReadInOrderWithTheToolsTexts) {
  const json good = {{"serverId", "srv"}, {"_sessionId", "conv"}, {"command", "true"}};
  const struct {
    json arguments;
    std::string error;
  } refused[] = {
      {nullptr, kCommandMissingText},
      {json::array({good}), kCommandMissingText},
      {json{{"serverId", "srv"}}, kCommandMissingText},
      {with(good, {{"command", 42}}), kCommandMissingText},
      {with(good, {{"command", " \t\n"}}), kCommandMissingText},
      {with(good, {{"command", std::string("a\0b", 3)}}), kCommandTooLargeText},
      {with(good, {{"command", std::string(kMaxDurableCommandBytes + 1, '#')}}),
       kCommandTooLargeText},
      {with(good, {{"serverId", 7}, {"_zelqaRecoveryExecutionId", "short"}}),
       kRecoveryKeyInvalidText},
      {with(good, {{"serverId", 7}}), kServerIdMissingText},
      {with(good, {{"serverId", json::array({"srv"})}, {"_sessionId", 5}}), kServerIdMissingText},
  };
  for (const auto& [arguments, error] : refused) {
    SCOPED_TRACE(arguments.dump().substr(0, 80));
    EXPECT_THAT(execute_call(arguments), FailsWith(Eq(error)));
  }
  for (const char* field : {"_sessionId", "description"}) {
    SCOPED_TRACE(field);
    EXPECT_THAT(execute_call(with(good, {{field, 12}})),
                FailsWith(HasSubstr(std::string("`") + field + "`")));
  }
}

// A call's values as the run takes them.
TEST(ExecuteCall, DecodesTheCallsValues) {
  const auto full = execute_call({{"serverId", "srv"},
                                  {"_sessionId", "conv"},
                                  {"command", "echo hi"},
                                  {"description", "greets"},
                                  {"executionId", "run-1"},
                                  {"timeoutSeconds", 0},
                                  {"_zelqaRecoveryExecutionId", kKey},
                                  {"_zelqaRecoveryCallId", "call-1"},
                                  {"_zelqaRecoveryArgsHash", kDigest}});
  ASSERT_THAT(full, testing::Succeeds());
  EXPECT_EQ(full->scope.server_id, "srv");
  EXPECT_EQ(full->scope.session_id, "conv");
  EXPECT_EQ(full->command, "echo hi");
  EXPECT_EQ(full->description, "greets");
  EXPECT_EQ(full->execution_id, "run-1");
  EXPECT_EQ(full->wait_seconds, 0);
  ASSERT_TRUE(full->recovery.has_value());
  EXPECT_EQ(full->recovery->key, kKey);
  EXPECT_EQ(full->recovery->call_id, "call-1");
  EXPECT_EQ(full->recovery->args_hash, kDigest);

  const auto bare = execute_call({{"serverId", nullptr},
                                  {"_sessionId", nullptr},
                                  {"command", "true"},
                                  {"description", nullptr},
                                  {"executionId", 5}});
  ASSERT_THAT(bare, testing::Succeeds());
  EXPECT_EQ(bare->scope.server_id, std::nullopt);
  EXPECT_EQ(bare->scope.session_id, std::nullopt);
  EXPECT_EQ(bare->description, std::nullopt);
  EXPECT_EQ(bare->execution_id, std::nullopt);
  EXPECT_EQ(bare->recovery, std::nullopt);

  const struct {
    json timeout;
    std::int64_t wait;
  } waits[] = {
      {json(), kDefaultWaitSeconds},
      {7, 7},
      {json(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max()},
      {-1, kDefaultWaitSeconds},
      {1.5, kDefaultWaitSeconds},
      {"60", kDefaultWaitSeconds},
  };
  for (const auto& [timeout, wait] : waits) {
    SCOPED_TRACE(timeout.dump());
    json arguments = {{"command", "true"}};
    if (!timeout.is_null()) arguments["timeoutSeconds"] = timeout;
    const auto call = execute_call(arguments);
    ASSERT_THAT(call, testing::Succeeds());
    EXPECT_EQ(call->wait_seconds, wait);
  }
}

// "execute_status" and "execute_cancel": the scope as for "execute"; an id
// of another type than text names no execution.
TEST(ExecutionLookup, DecodesTheScopeAndTheId) {
  const auto named =
      execution_lookup({{"serverId", "srv"}, {"_sessionId", "conv"}, {"executionId", "run-1"}});
  ASSERT_THAT(named, testing::Succeeds());
  EXPECT_EQ(named->scope.server_id, "srv");
  EXPECT_EQ(named->scope.session_id, "conv");
  EXPECT_EQ(named->execution_id, "run-1");

  const auto unnamed = execution_lookup({{"serverId", "srv"}, {"executionId", 3}});
  ASSERT_THAT(unnamed, testing::Succeeds());
  EXPECT_EQ(unnamed->scope.session_id, std::nullopt);
  EXPECT_EQ(unnamed->execution_id, std::nullopt);

  EXPECT_THAT(execution_lookup({{"serverId", true}, {"executionId", "run-1"}}),
              FailsWith(Eq(kServerIdMissingText)));
  EXPECT_THAT(execution_lookup({{"serverId", "srv"}, {"_sessionId", json::object()}}),
              FailsWith(HasSubstr("`_sessionId`")));
}

}  // namespace
}  // namespace zelqa::remote::execution
