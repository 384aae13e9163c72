// The conversation's context from the agent's own files: the id rule, the
// project that lists the conversation, the names and their fallbacks.
#include "remote/conversation/conversation_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

json context(std::string project_id, std::string project_name, std::string session_id,
             std::string session_name) {
  return {{"projectId", project_id},
          {"projectName", project_name},
          {"sessionId", session_id},
          {"sessionName", session_name}};
}

class ConversationContextTest : public ::testing::Test {
 protected:
  void write_projects(const json& projects) {
    zelqa::testing::write_text(home_ / "storages" / "workspace.json",
                               json{{"tables", {{"workspaces", projects}}}}.dump());
  }
  zelqa::testing::TempDir home_;
};

// Ids of 1 to 128 ASCII letters, digits, "-" and "_" pass; anything else is
// refused before a file name is built from it.
TEST_F(ConversationContextTest, IdRule) {
  const std::string longest(128, 'a');
  for (const std::string& good : {std::string("a"), longest, std::string("session-A_9")}) {
    SCOPED_TRACE(good);
    EXPECT_THAT(check_conversation_server(home_.path(), good), ::zelqa::testing::Succeeds());
  }
  for (const std::string& bad :
       {std::string(), longest + "a", std::string("a.b"), std::string("a b"), std::string("../x"),
        std::string("a/b"), std::string("é")}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(check_conversation_server(home_.path(), bad), FailsWith("对话编号不正确"));
  }
}

// The first project by id that lists the conversation names it; the
// record's name, else "对话 " and the id's first 8 characters.
TEST_F(ConversationContextTest, ProjectAndNames) {
  write_projects({{"p-b", {{"title", "Beta"}, {"sessionIds", {"s-both", "s-b"}}}},
                  {"p-a", {{"title", "Alpha"}, {"sessionIds", {"s-both"}}}},
                  {"p-c", {{"title", ""}, {"sessionIds", {"s-untitled"}}}},
                  {"p-d", {{"sessionIds", {"s-notitle"}}}},
                  {"p-e", {{"title", "E"}, {"sessionIds", "s-text"}}}});
  zelqa::testing::write_text(home_ / "session-contexts" / "s-b.json",
                             R"({"sessionName": "Named"})");
  zelqa::testing::write_text(home_ / "session-contexts" / "s-both.json", "not json");
  struct Case {
    std::optional<std::string> id;
    json expected;
  };
  const std::vector<Case> cases{
      {"s-both", context("p-a", "Alpha", "s-both", "对话 s-both")},
      {"s-b", context("p-b", "Beta", "s-b", "Named")},
      {"s-untitled", context("p-c", "未命名项目", "s-untitled", "对话 s-untitl")},
      {"s-notitle", context("p-d", "未命名项目", "s-notitle", "对话 s-notitl")},
      {"s-text", context("unassigned", "未归档项目", "s-text", "对话 s-text")},
      {"twelve-chars", context("unassigned", "未归档项目", "twelve-chars", "对话 twelve-c")},
      {std::nullopt, context("p-a", "Alpha", "manual", "页面提交")},
      {"manual", context("p-a", "Alpha", "manual", "页面提交")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.value_or("(none)"));
    EXPECT_THAT(conversation_context(home_.path(), c.id), HoldsValue(c.expected));
  }
}

// A missing or damaged state file leaves every conversation unfiled.
TEST_F(ConversationContextTest, BrokenStateFileUnfiles) {
  for (const std::string& text :
       {std::string(), std::string("{"), std::string(R"({"tables": {"workspaces": []}})"),
        std::string(R"({"a": 1, "a": 2})")}) {
    SCOPED_TRACE(text);
    zelqa::testing::write_text(home_ / "storages" / "workspace.json", text);
    EXPECT_THAT(conversation_context(home_.path(), std::nullopt),
                HoldsValue(context("unassigned", "未归档项目", "manual", "页面提交")));
  }
}

// Completing a context takes the project from the state file and keeps a
// name already given; without a name it takes the stored one.
TEST_F(ConversationContextTest, ProjectNamesCompleteAContext) {
  write_projects({{"p-a", {{"title", "Alpha"}, {"sessionIds", {"s-1"}}}}});
  json named{{"sessionId", "s-1"}, {"sessionName", "From the agent"}, {"projectId", "stale"}};
  ASSERT_THAT(session_project_names(home_.path(), named), ::zelqa::testing::Succeeds());
  EXPECT_EQ(named, context("p-a", "Alpha", "s-1", "From the agent"));
  json bare{{"sessionId", "s-1"}};
  ASSERT_THAT(session_project_names(home_.path(), bare), ::zelqa::testing::Succeeds());
  EXPECT_EQ(bare, context("p-a", "Alpha", "s-1", "对话 s-1"));
  json bad{{"sessionId", "a.b"}};
  EXPECT_THAT(session_project_names(home_.path(), bad), FailsWith("对话编号不正确"));
}

}  // namespace
}  // namespace zelqa::remote::conversation
