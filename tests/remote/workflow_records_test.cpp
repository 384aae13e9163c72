// The records that tie workflow work to a conversation: the guard's
// instruction record and its refusals, the workflow inbox, the origin of an
// environment request, the conversation's server list, the running-operation
// guard and the JSON record written through a temporary sibling.
#include "remote/conversation/workflow_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/compute/operation_guard.h"
#include "remote/conversation/json_record.h"
#include "remote/conversation/session_servers.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::read_text;
using ::zelqa::testing::Succeeds;
using ::zelqa::testing::write_text;

constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class WorkflowRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(
        dsh_home() / "storages" / "workspace.json",
        json{{"tables", {{"workspaces", {{"p1", {{"title", "基因组"}, {"sessionIds", {"s-1"}}}}}}}}}
            .dump());
  }

  std::filesystem::path dsh_home() const { return home_.path() / "dsh-home"; }
  std::filesystem::path intent_file(const std::string& id = "s-1") const {
    return dsh_home() / "workflow-bindings" / ("intent-" + id + ".json");
  }
  static json body(const std::string& id = "s-1") {
    return {{"workflow", "rnaseq"}, {"context", {{"sessionId", id}}}};
  }

  zelqa::testing::TempDir home_;
};

// The record is handed on whole when it asks for a run; no conversation, no
// file or no run asked gives none; a malformed record, one of another
// source, schema or conversation, and a malformed id are errors.
TEST_F(WorkflowRecordsTest, InstructionRecord) {
  const json asked{{"schema", 1},
                   {"source", "user"},
                   {"sessionId", "s-1"},
                   {"executionRequested", true},
                   {"text", "开始运行"}};
  const auto with = [&](const char* key, json value) {
    json changed = asked;
    changed[key] = std::move(value);
    return changed.dump();
  };
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file
    json body;
    std::optional<json> record;  // the record answered, when no error
    std::string error;
  };
  const std::vector<Case> cases{
      {"a run asked", asked.dump(), body(), asked, ""},
      {"no file", std::nullopt, body(), std::nullopt, ""},
      {"no run asked", with("executionRequested", false), body(), std::nullopt, ""},
      {"executionRequested as text", with("executionRequested", "true"), body(), std::nullopt, ""},
      {"no conversation in the body", asked.dump(), json{{"context", nullptr}}, std::nullopt, ""},
      {"a body that is no object", asked.dump(), json::array(), std::nullopt, ""},
      {"source agent", with("source", "agent"), body(), std::nullopt, "任务指令来源无效"},
      {"schema 1.0",
       std::optional<std::string>(
           R"({"schema":1.0,"source":"user","sessionId":"s-1","executionRequested":true})"),
       body(), std::nullopt, "任务指令来源无效"},
      {"another conversation", with("sessionId", "s-2"), body(), std::nullopt, "任务指令来源无效"},
      {"no JSON", std::optional<std::string>("{\"schema\":"), body(), std::nullopt,
       "任务指令记录无效"},
      {"over 1 MiB", std::optional<std::string>(std::string(1048577, ' ')), body(), std::nullopt,
       "任务指令记录异常"},
      {"malformed id", asked.dump(), body("s.1"), std::nullopt, "对话编号不正确"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dsh_home() / "workflow-bindings");
    if (c.file) write_text(intent_file(), *c.file);
    const auto found = workflow_binding_intent(home_.path(), c.body);
    if (!c.error.empty()) {
      EXPECT_THAT(found, FailsWith(c.error));
    } else {
      EXPECT_THAT(found, HoldsValue(c.record));
    }
  }
  // Exactly 1 MiB is read (and, not being JSON, refused as such).
  write_text(intent_file(), std::string(1048576, ' '));
  EXPECT_THAT(workflow_binding_intent(home_.path(), body()), FailsWith("任务指令记录无效"));
}

// A link in the record's place is refused, even when it leads to a good
// record; a link that leads nowhere counts as no record.
TEST_F(WorkflowRecordsTest, InstructionRecordThatIsALink) {
  const json asked{
      {"schema", 1}, {"source", "user"}, {"sessionId", "s-1"}, {"executionRequested", true}};
  const auto good = home_.path() / "elsewhere.json";
  write_text(good, asked.dump());
  std::filesystem::create_directories(intent_file().parent_path());
  std::filesystem::create_symlink(good, intent_file());
  EXPECT_THAT(workflow_binding_intent(home_.path(), body()), FailsWith("任务指令记录异常"));

  std::filesystem::remove(intent_file());
  std::filesystem::create_symlink(home_.path() / "missing.json", intent_file());
  EXPECT_THAT(workflow_binding_intent(home_.path(), body()), HoldsValue(std::optional<json>()));
}

// The inbox holds the latest plan only, its members in key order; a body
// that is no object gives null workflow and context.
TEST_F(WorkflowRecordsTest, WorkflowInbox) {
  const json plan{
      {"workflow", "rnaseq"}, {"context", {{"sessionId", "s-1"}}}, {"steps", {"rnaseq_qc"}}};
  ASSERT_THAT(write_workflow_inbox(home_.path(), "srv-1", "op-1", plan, "queued"), Succeeds());
  EXPECT_EQ(read_text(home_.path() / "workflow-inbox.json"),
            json({{"context", {{"sessionId", "s-1"}}},
                  {"host", "srv-1"},
                  {"id", "op-1"},
                  {"selection", plan},
                  {"state", "queued"},
                  {"workflow", "rnaseq"}})
                .dump());
  ASSERT_THAT(write_workflow_inbox(home_.path(), "srv-2", "op-2", "raw", "planned"), Succeeds());
  EXPECT_EQ(
      read_text(home_.path() / "workflow-inbox.json"),
      R"({"context":null,"host":"srv-2","id":"op-2","selection":"raw","state":"planned","workflow":null})");
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"dsh-home", "workflow-inbox.json"}));
}

// The origin of an environment request: only for a conversation filed under a
// project, with a call id of 1 to 256 bytes and a lower-case 64-digit digest.
TEST_F(WorkflowRecordsTest, Origin) {
  const json with_request{{"requestId", "req-9"}};
  struct Case {
    const char* what;
    OriginIds ids;
    json body;
    std::optional<json> expected;
  };
  const std::vector<Case> cases{
      {"filed conversation",
       {"s-1", "call-1", kDigest},
       with_request,
       json{"acct", "p1", "s-1", "req-9", "call-1", kDigest}},
      {"no requestId",
       {"s-1", "call-1", kDigest},
       json::object(),
       json{"acct", "p1", "s-1", nullptr, "call-1", kDigest}},
      {"unfiled conversation", {"s-9", "call-1", kDigest}, with_request, std::nullopt},
      {"manual", {"manual", "call-1", kDigest}, with_request, std::nullopt},
      {"no conversation", {std::nullopt, "call-1", kDigest}, with_request, std::nullopt},
      {"malformed conversation", {"s 1", "call-1", kDigest}, with_request, std::nullopt},
      {"empty call id", {"s-1", "", kDigest}, with_request, std::nullopt},
      {"call id of 257 bytes", {"s-1", std::string(257, 'c'), kDigest}, with_request, std::nullopt},
      {"upper-case digest",
       {"s-1", "call-1", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
       with_request,
       std::nullopt},
      {"short digest",
       {"s-1", "call-1", std::string(kDigest).substr(1)},
       with_request,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(dsh_home_binding(c.ids, home_.path(), "acct", c.body), c.expected);
  }
  EXPECT_EQ(
      dsh_home_binding({"s-1", std::string(256, 'c'), kDigest}, home_.path(), "acct", with_request),
      (json{"acct", "p1", "s-1", "req-9", std::string(256, 'c'), kDigest}));
}

// The server list: most recent first, each id once; a damaged list starts
// afresh; a malformed id writes nothing.
TEST_F(WorkflowRecordsTest, SessionServers) {
  const auto list = dsh_home() / "session-servers" / "s-1.json";
  for (const char* server : {"A", "B", "A"})
    ASSERT_THAT(record_session_server(dsh_home(), "s-1", server), Succeeds());
  EXPECT_EQ(read_text(list), R"(["A","B"])");
  write_text(list, R"(["A",3])");
  ASSERT_THAT(record_session_server(dsh_home(), "s-1", "C"), Succeeds());
  EXPECT_EQ(read_text(list), R"(["C"])");
  EXPECT_THAT(record_session_server(dsh_home(), "s/1", "C"), FailsWith("对话编号不正确"));
  EXPECT_EQ(names_in(list.parent_path()), std::vector<std::string>{"s-1.json"});
}

// A held key cannot be taken again until its guard is dropped; other keys
// are free; the list shows what is held.
TEST_F(WorkflowRecordsTest, OperationGuard) {
  compute::RunningOperations running;
  {
    auto first = running.operation_guard("transfer:a");
    ASSERT_THAT(first, Succeeds());
    EXPECT_THAT(running.operation_guard("transfer:a"), FailsWith("同一操作正在进行，请勿重复启动"));
    auto other = running.operation_guard("transfer:b");
    ASSERT_THAT(other, Succeeds());
    EXPECT_THAT(running.running_keys(),
                HoldsValue(std::vector<std::string>{"transfer:a", "transfer:b"}));
  }
  EXPECT_THAT(running.running_keys(), HoldsValue(std::vector<std::string>{}));
  EXPECT_THAT(running.operation_guard("transfer:a"), Succeeds());
}

// The record is replaced whole and no temporary stays beside it; a failed
// rename leaves the old record.
TEST_F(WorkflowRecordsTest, JsonRecordReplacedWhole) {
  const auto folder = home_.path() / "runs";
  std::filesystem::create_directories(folder);
  ASSERT_THAT(write_json_atomic(folder / "run.json", json{{"b", 1}, {"a", "x"}}), Succeeds());
  ASSERT_THAT(write_json_atomic(folder / "run.json", json{{"state", "done"}}), Succeeds());
  ASSERT_THAT(write_json_atomic(folder / "plain", json::array({1, 2})), Succeeds());
  EXPECT_EQ(read_text(folder / "run.json"), R"({"state":"done"})");
  EXPECT_EQ(read_text(folder / "plain"), "[1,2]");
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"plain", "run.json"}));
  EXPECT_THAT(write_json_atomic(home_.path() / "no-folder" / "run.json", json::object()),
              ::testing::Not(Succeeds()));
}

}  // namespace
}  // namespace zelqa::remote::conversation
