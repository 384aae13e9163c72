// The task lookup's own checks, before any server is reached: the conversation's
// project in the agent's store, the arguments in their order, and the status
// command's layout. (The road through sshd is tests/remote/lookup.)
#include "remote/compute/task_lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "os/memory_credential_store.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_connection.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::compute {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;

constexpr char kAccountRef[] = "abababababababababababababababababababababababababababababababab";

// The project is the one member of "/tables/workspaces" whose "sessionIds"
// list the conversation; an unreadable store, no such project and several
// are each their own error.
TEST(ProjectOfSession, FindsTheOneProjectListingTheConversation) {
  struct Case {
    const char* name;
    std::optional<std::string> store;  // workspace.json; none: no file
    std::string expected;              // the project, or the error text
    bool fails;
  };
  const std::vector<Case> cases = {
      {"no store", std::nullopt, kTaskOwnerUnreadableText, true},
      {"not JSON", "{\"tables\":", kTaskOwnerUnreadableText, true},
      {"a repeated key", R"({"tables":{},"tables":{}})", kTaskOwnerUnreadableText, true},
      {"no project table", "{}", kTaskProjectMissingText, true},
      {"tables not an object", R"({"tables":[]})", kTaskProjectMissingText, true},
      {"projects not an object", R"({"tables":{"workspaces":["s1"]}})", kTaskProjectMissingText,
       true},
      {"no project lists it", R"({"tables":{"workspaces":{"p1":{"sessionIds":["s10","S1"]}}}})",
       kTaskProjectMissingText, true},
      {"ids that are no list or no texts",
       R"({"tables":{"workspaces":{"p1":{"sessionIds":"s1"},"p2":{"sessionIds":[1,null]},"p3":"s1"}}})",
       kTaskProjectMissingText, true},
      {"one project",
       R"({"tables":{"workspaces":{"p1":{"sessionIds":["s0"]},"项目二":{"sessionIds":["s0","s1"]}}}})",
       "项目二", false},
      {"two projects",
       R"({"tables":{"workspaces":{"p1":{"sessionIds":["s1"]},"p2":{"sessionIds":["s1"]}}}})",
       kTaskProjectAmbiguousText, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    if (c.store) testing::write_text(home.path() / "storages" / "workspace.json", *c.store);
    const auto project = project_of_session(home.path(), "s1");
    if (c.fails)
      EXPECT_THAT(project, FailsWith(Eq(c.expected)));
    else
      EXPECT_THAT(project, HoldsValue(Eq(c.expected)));
  }
}

class TaskLookupChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(home_ / "dsh-home" / "storages" / "workspace.json",
                        R"({"tables":{"workspaces":{"proj-1":{"sessionIds":["sess-1"]}}}})");
  }

  base::Result<json> lookup(const json& arguments) {
    TRY_ASSIGN(const TaskLookupRequest request, task_lookup_request(arguments));
    return ssh_task_lookup(servers_, reader_, request);
  }
  bool logged() const { return fs::exists(home_ / "logs" / "server-commands.jsonl"); }

  testing::TempDir temp_;
  fs::path home_ = temp_.path() / "account";
  os::MemoryCredentialStore store_;
  connection::Servers servers_{connection::ServersSetup{.home = home_, .store = &store_}};
  int reads_ = 0;
  base::Result<account::HubAccountRefs> refs_ = account::HubAccountRefs{kAccountRef, "epoch"};
  connection::AccountRefsReader reader_ = [this]() {
    ++reads_;
    return refs_;
  };
};

// The server id, the task id and the conversation are checked in that order,
// before the account is read or anything is logged or sent.
TEST_F(TaskLookupChecks, ArgumentsAreCheckedFirst) {
  const json good = {{"serverId", "srv"}, {"id", "task-1"}, {"_sessionId", "sess-1"}};
  auto with = [&](const char* key, json value) {
    json arguments = good;
    if (value.is_discarded())
      arguments.erase(key);
    else
      arguments[key] = std::move(value);
    return arguments;
  };
  const json missing = json::value_t::discarded;
  const std::vector<std::pair<json, std::string>> cases = {
      {nullptr, kTaskServerMissingText},
      {json::array({"srv"}), kTaskServerMissingText},
      {with("serverId", missing), kTaskServerMissingText},
      {with("serverId", 7), kTaskServerMissingText},
      {json{{"serverId", 7}, {"id", "a/b"}}, kTaskServerMissingText},
      {with("id", missing), kTaskIdInvalidText},
      {with("id", nullptr), kTaskIdInvalidText},
      {with("id", ""), kTaskIdInvalidText},
      {with("id", std::string(129, 'a')), kTaskIdInvalidText},
      {with("id", "a/b"), kTaskIdInvalidText},
      {with("id", "../state"), kTaskIdInvalidText},
      {with("id", "a b"), kTaskIdInvalidText},
      {with("id", "a'b"), kTaskIdInvalidText},
      {with("id", "任务"), kTaskIdInvalidText},
      {with("id", 12), kTaskIdInvalidText},
      {json{{"serverId", "srv"}, {"id", "a.b"}}, kTaskIdInvalidText},
      {with("_sessionId", missing), kTaskSessionMissingText},
      {with("_sessionId", 1), kTaskSessionMissingText},
  };
  for (const auto& [arguments, error] : cases) {
    SCOPED_TRACE(arguments.dump());
    EXPECT_THAT(lookup(arguments), FailsWith(Eq(error)));
  }
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(logged());
}

// After the arguments: the account's error, then the project's, are returned
// as they stand and nothing reaches the log; with both, the request goes to
// the registry (here: no such server). An id of 128 letters, digits, "-"
// and "_" passes.
TEST_F(TaskLookupChecks, AccountAndProjectComeBeforeTheRequest) {
  const json arguments = {
      {"serverId", "srv"}, {"id", std::string(126, 'A') + "-_"}, {"_sessionId", "sess-1"}};
  refs_ = base::fail("UNAUTHORIZED: 账号已切换，请重新登录");
  EXPECT_THAT(lookup(arguments), FailsWith(Eq("UNAUTHORIZED: 账号已切换，请重新登录")));
  refs_ = account::HubAccountRefs{kAccountRef, "epoch"};
  json elsewhere = arguments;
  elsewhere["_sessionId"] = "sess-9";
  EXPECT_THAT(lookup(elsewhere), FailsWith(Eq(kTaskProjectMissingText)));
  EXPECT_FALSE(logged());

  EXPECT_THAT(lookup(arguments), FailsWith(Eq(connection::kServerMissingText)));
  EXPECT_TRUE(logged());
  EXPECT_EQ(reads_, 3);
}

// The decoded look: the ids as given, and "prepareOrigin" present with any
// value, its members read only from an object, each a text or missing; a
// member of another type fails naming it.
TEST(TaskLookupRequest, DecodesTheLookAndThePrepareOrigin) {
  const json base = {{"serverId", "srv"}, {"id", "task-1"}, {"_sessionId", "sess-1"}};
  const auto plain = task_lookup_request(base);
  ASSERT_THAT(plain, testing::Succeeds());
  EXPECT_EQ(plain->server_id, "srv");
  EXPECT_EQ(plain->task_id, "task-1");
  EXPECT_EQ(plain->session_id, "sess-1");
  EXPECT_FALSE(plain->prepare_origin.has_value());

  const struct {
    json origin;
    std::optional<std::string> call_id, args_hash, request_id;
  } present[] = {
      {{{"callId", "c"}, {"argsHash", "h"}, {"requestId", "r"}, {"other", 1}}, "c", "h", "r"},
      {{{"callId", "c"}, {"requestId", nullptr}}, "c", std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt, std::nullopt},
      {true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& one : present) {
    SCOPED_TRACE(one.origin.dump());
    json arguments = base;
    arguments["prepareOrigin"] = one.origin;
    const auto request = task_lookup_request(arguments);
    ASSERT_THAT(request, testing::Succeeds());
    ASSERT_TRUE(request->prepare_origin.has_value());
    EXPECT_EQ(request->prepare_origin->call_id, one.call_id);
    EXPECT_EQ(request->prepare_origin->args_hash, one.args_hash);
    EXPECT_EQ(request->prepare_origin->request_id, one.request_id);
  }
  for (const char* member : {"callId", "argsHash", "requestId"}) {
    json arguments = base;
    arguments["prepareOrigin"] = {{member, 5}};
    EXPECT_THAT(task_lookup_request(arguments),
                FailsWith(::testing::HasSubstr(std::string("`prepareOrigin.") + member + "`")));
  }
}

// The command is the program in a quoted heredoc of the server's python3,
// after the line that sets its input: the request's compact JSON, keys in
// byte order, in base64.
TEST(TaskStatusCommand, QuotedHeredocAfterTheInputLine) {
  const json request = {
      {"sessionId", "会话"}, {"kind", "job"}, {"jobId", "t'1"}, {"monitor", true}};
  const std::string command = task_status_command(request);
  const std::string head = "python3 - <<'ZELQA_RO_STATUS'\nRECOVERY_INPUT='";
  ASSERT_TRUE(command.starts_with(head));
  const auto quote = command.find("'\n", head.size());
  ASSERT_NE(quote, std::string::npos);
  const auto decoded = base::base64_decode(command.substr(head.size(), quote - head.size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, R"({"jobId":"t'1","kind":"job","monitor":true,"sessionId":"会话"})");
  EXPECT_TRUE(command.ends_with("\n\nZELQA_RO_STATUS"));
  EXPECT_EQ(command.find("\nZELQA_RO_STATUS\n"), std::string::npos)
      << "the marker ends the heredoc early";
  EXPECT_NE(command.find("def status(request, home):"), std::string::npos);
}

}  // namespace
}  // namespace zelqa::remote::compute
