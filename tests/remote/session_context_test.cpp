// The checked copy of a conversation's context: exactly four texts, the
// conversation filed under the named project, the record replaced whole.
#include "remote/conversation/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/conversation/conversation_context.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::read_text;
using ::zelqa::testing::Succeeds;
using ::zelqa::testing::write_text;

class SessionContextTest : public ::testing::Test {
 protected:
  void SetUp() override { file_projects({{"p1", {{"title", "基因组"}, {"sessionIds", {"s-1"}}}}}); }

  void file_projects(const json& projects) {
    write_text(home_.path() / "storages" / "workspace.json",
               json{{"tables", {{"workspaces", projects}}}}.dump());
  }

  static json context() {
    return {{"projectId", "p1"},
            {"projectName", "基因组"},
            {"sessionId", "s-1"},
            {"sessionName", "第一次"}};
  }

  std::filesystem::path record() const { return home_.path() / "session-contexts" / "s-1.json"; }

  zelqa::testing::TempDir home_;
};

// Every malformed context fails the first check, whatever the project table
// says; the fifth member, the byte limit and the line breaks are rows here.
TEST_F(SessionContextTest, ExactlyFourTexts) {
  const auto with = [](const char* key, json value) {
    json changed = context();
    changed[key] = std::move(value);
    return changed;
  };
  json missing = context();
  missing.erase("sessionName");
  json renamed = missing;
  renamed["sessionname"] = "x";
  struct Case {
    const char* what;
    json given;
  };
  const std::vector<Case> cases{
      {"no object", json::array({"p1", "基因组", "s-1", "x"})},
      {"a fifth member serverId", with("serverId", "srv")},
      {"three members", missing},
      {"a member in other case", renamed},
      {"projectId the number 5", with("projectId", 5)},
      {"empty projectName", with("projectName", "")},
      {"sessionName of 2,049 bytes", with("sessionName", std::string(2049, 'n'))},
      {"sessionName ending in a line feed", with("sessionName", "名字\n")},
      {"projectName with a carriage return", with("projectName", "a\rb")},
      {"sessionName with NUL", with("sessionName", std::string("a\0b", 3))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(store_session_context(home_.path(), c.given), FailsWith("项目与对话信息不正确"));
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "session-contexts"));
}

// A checked context is stored as compact JSON in key order and read back as
// the conversation's name; 2,048 bytes pass.
TEST_F(SessionContextTest, StoredAndReadBack) {
  json given = context();
  given["sessionName"] = std::string(2048, 'n');
  ASSERT_THAT(store_session_context(home_.path(), given), Succeeds());
  EXPECT_EQ(read_text(record()), given.dump());
  EXPECT_THAT(conversation_context(home_.path(), std::string("s-1")),
              ::zelqa::testing::HoldsValue(given));

  ASSERT_THAT(store_session_context(home_.path(), context()), Succeeds());
  EXPECT_EQ(read_text(record()), context().dump());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(record().parent_path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"s-1.json"});
}

// A conversation the agent moved to another project, or one no project
// lists, no longer matches; a malformed id is the conversation check's
// error. The earlier record stays in every case.
TEST_F(SessionContextTest, ProjectCheck) {
  ASSERT_THAT(store_session_context(home_.path(), context()), Succeeds());
  const std::string before = read_text(record());

  file_projects({{"p2", {{"title", "转录组"}, {"sessionIds", {"s-1"}}}}});
  EXPECT_THAT(store_session_context(home_.path(), context()), FailsWith("项目与对话不匹配"));
  file_projects(json::object());
  EXPECT_THAT(store_session_context(home_.path(), context()), FailsWith("项目与对话不匹配"));
  json bad_id = context();
  bad_id["sessionId"] = "s 1";
  EXPECT_THAT(store_session_context(home_.path(), bad_id), FailsWith("对话编号不正确"));
  EXPECT_EQ(read_text(record()), before);

  // The fallback of a conversation that no project lists compares like any
  // other project id.
  json unfiled = context();
  unfiled["projectId"] = "unassigned";
  unfiled["projectName"] = "未归档项目";
  EXPECT_THAT(store_session_context(home_.path(), unfiled), Succeeds());
  EXPECT_EQ(read_text(record()), unfiled.dump());
}

}  // namespace
}  // namespace zelqa::remote::conversation
