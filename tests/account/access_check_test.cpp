#include "account/access_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "account/access_log.h"
#include "account/account_context.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

records::User user(std::string role, std::vector<std::string> authorizations) {
  return {"0f8fad5b-d9cb-469f-a165-70867728950e", "lin", std::move(role), std::move(authorizations)};
}

// The authorization rules: empty, "docgen" and "bioflow" pass for anyone,
// "admin" passes everything, other names only by exact entry.
TEST(UserHasAuthorizationTest, FollowsTheRules) {
  struct Row {
    std::string role;
    std::vector<std::string> granted;
    std::string asked;
    bool passes;
  };
  const std::vector<Row> rows = {
      {"user", {}, "", true},
      {"guest", {}, "docgen", true},
      {"user", {}, "bioflow", true},
      {"user", {}, "qa", false},
      {"user", {"qa"}, "qa", true},
      {"researcher", {"QA"}, "qa", false},
      {"user", {"qa "}, "qa", false},
      {"user", {"qa"}, "q", false},
      {"admin", {}, "qa", true},
      {"admin", {}, "anything-else", true},
      {"Admin", {}, "qa", false},
      {"user", {"docgen"}, "Docgen", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.role + " asked " + row.asked);
    EXPECT_EQ(user_has_authorization(user(row.role, row.granted), row.asked), row.passes);
  }
}

// Folders are the same when their components are: separators doubled or
// trailing do not count, letter case and other components do.
TEST(SameFolderTest, ComparesComponentByComponent) {
  struct Row {
    std::string a, b;
    bool same;
  };
  const std::vector<Row> rows = {
      {"/h/accounts/profiles/x/u", "/h/accounts/profiles/x/u", true},
      {"/h/accounts/profiles/x/u/", "/h/accounts/profiles/x/u", true},
      {"/h//accounts/profiles/x/u", "/h/accounts/profiles/x/u", true},
      {"/h/accounts/profiles/x/U", "/h/accounts/profiles/x/u", false},
      {"/h/accounts/profiles/x", "/h/accounts/profiles/x/u", false},
      {"h/accounts/profiles/x/u", "/h/accounts/profiles/x/u", false},
      {"", "/h/accounts/profiles/x/u", false},
      {"", "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.a + " vs " + row.b);
    EXPECT_EQ(same_folder(row.a, row.b), row.same);
    EXPECT_EQ(same_folder(row.b, row.a), row.same);
  }
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each logged access appends one compact line with sorted keys, the clock's
// Unix seconds and the user's id, creating "logs" when missing; an action
// named by the client is escaped, its bytes that are no UTF-8 replaced.
TEST(AccessLogTest, AppendsOneSortedLinePerAccess) {
  testing::TempDir folder;
  auto clock = std::make_shared<base::ManualClock>();
  AccountContext context(clock);
  log_account_access(context, folder.path(), user("user", {"qa"}), "session_export");
  clock->advance(std::chrono::seconds(3));
  log_account_access(context, folder.path(), user("user", {"qa"}), "ssh_hosts_save");
  log_account_access(context, folder.path(), user("user", {"qa"}), "a\"b\\c\n\xff");

  EXPECT_EQ(read_all(folder.path() / "logs" / "account-access.jsonl"),
            "{\"action\":\"session_export\",\"event\":\"authorized_request\",\"time\":1704067200,"
            "\"user\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n"
            "{\"action\":\"ssh_hosts_save\",\"event\":\"authorized_request\",\"time\":1704067203,"
            "\"user\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n"
            "{\"action\":\"a\\\"b\\\\c\\n\xEF\xBF\xBD\",\"event\":\"authorized_request\","
            "\"time\":1704067203,\"user\":\"0f8fad5b-d9cb-469f-a165-70867728950e\"}\n");
}

// Lines for two account folders in turn each go to their own folder's log.
TEST(AccessLogTest, EachAccountFolderGetsItsOwnLines) {
  testing::TempDir first;
  testing::TempDir second;
  AccountContext context(std::make_shared<base::ManualClock>());
  for (const char* action : {"one", "two"}) {
    log_account_access(context, first.path(), user("user", {}), std::string("first ") + action);
    log_account_access(context, second.path(), user("user", {}), std::string("second ") + action);
  }
  for (const auto& [folder, name] : {std::pair{first.path(), "first"}, std::pair{second.path(), "second"}}) {
    const std::string text = read_all(folder / "logs" / "account-access.jsonl");
    for (const char* action : {"one", "two"})
      EXPECT_NE(text.find(std::string("\"action\":\"") + name + " " + action + "\""), std::string::npos) << text;
    EXPECT_EQ(text.find(name == std::string("first") ? "second" : "first"), std::string::npos) << text;
  }
}

// The log is kept open between lines only while its path names the same
// file: a log removed, moved away, replaced, or with its folder removed gets
// the next line in a log at its path, made anew when missing.
TEST(AccessLogTest, NextLineGoesToTheFileThePathNamesNow) {
  namespace fs = std::filesystem;
  testing::TempDir folder;
  const fs::path logs = folder.path() / "logs";
  const fs::path log = logs / "account-access.jsonl";
  struct Row {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Row> rows = {
      {"nothing changed", [] {}},
      {"the log removed", [&] { fs::remove(log); }},
      {"the log moved away", [&] { fs::rename(log, folder.path() / "moved.jsonl"); }},
      {"the log replaced",
       [&] {
         std::ofstream(folder.path() / "new.jsonl") << "";
         fs::rename(folder.path() / "new.jsonl", log);
       }},
      {"the folder removed", [&] { fs::remove_all(logs); }},
  };
  AccountContext context(std::make_shared<base::ManualClock>());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_account_access(context, folder.path(), user("user", {}), "before");
    row.change();
    log_account_access(context, folder.path(), user("user", {}), "after");
    const std::string text = read_all(log);
    EXPECT_NE(text.find("\"action\":\"after\""), std::string::npos) << text;
  }
}

// A clock before 1970 is logged as time 0.
TEST(AccessLogTest, ClockBefore1970IsZero) {
  testing::TempDir folder;
  AccountContext context(std::make_shared<base::ManualClock>(base::Clock::WallTime(std::chrono::seconds(-50))));
  log_account_access(context, folder.path(), user("user", {}), "session_delete");
  EXPECT_NE(read_all(folder.path() / "logs" / "account-access.jsonl").find("\"time\":0,"), std::string::npos);
}

// A log that cannot be written ("logs" is a file, or the account folder is)
// is silently skipped: nothing is thrown and nothing is created.
TEST(AccessLogTest, UnwritableLogIsSkippedSilently) {
  testing::TempDir folder;
  AccountContext context;
  std::ofstream(folder.path() / "logs") << "not a folder";
  EXPECT_NO_THROW(log_account_access(context, folder.path(), user("user", {}), "session_delete"));
  EXPECT_EQ(read_all(folder.path() / "logs"), "not a folder");

  std::ofstream(folder.path() / "plain") << "x";
  EXPECT_NO_THROW(log_account_access(context, folder.path() / "plain", user("user", {}), "session_delete"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / "plain"));
}

}  // namespace
}  // namespace zelqa::account
