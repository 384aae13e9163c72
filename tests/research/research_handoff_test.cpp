/*
 * Exercises research_handoff_run on real files in a temporary folder, with the account, the clock
 * and the agent replaced by fakes. SetUp lays out a state in which request() is accepted: a fresh
 * readiness marker, a workspace that lists the session, and the project folder. Each test then
 * spoils one part and checks the refusal text together with its traces, namely the task file, the
 * prompts posted and the access log. A call must pass the request, readiness and workspace checks
 * before the task is written, and the prompt is posted after that.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "research/research_fakes.h"
#include "research/research_handoff.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// The normalised spelling, used in file names and answers; request() sends the same id in braces
// and upper case.
constexpr std::string_view kRequestId = "9b2f4a1e-6c3d-4e5f-8a7b-0c1d2e3f4a5b";

// A file that cannot be opened reads as an empty string, so a missing record fails a comparison
// instead of throwing.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the code under test opens it.
void write_json(const fs::path& path, const json& value) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << value.dump();
}

// Builds texts whose length in characters and in bytes differ: 512 times "研" is 512 characters but
// 1536 bytes, which tells the two kinds of limit apart.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class ResearchHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths.root = dir / "account";
    paths.dsh_home = dir / "dsh-home";
    project = dir / "projects" / "p1";
    fs::create_directories(paths.root);
    fs::create_directories(project);
    fs::create_directories(dir / "projects" / "p2");
    // One second before the fixed clock, well within the 20 s that a marker stays valid.
    mark_ready(kNowMs - 1000);
    // The second workspace gives the lookup something to pass over: "s-1" belongs to w1 only.
    write_workspaces(json{{"w1", {{"path", project.string()}, {"sessionIds", {"s-1"}}}},
                          {"w2", {{"path", (dir / "projects" / "p2").string()}, {"sessionIds", {"s-2"}}}}},
                     {"w1", "w2"}, json::array());
    services.account = account.services();
    // Uses a copy of the same access check, so each re-check also advances the fake account's
    // counter. The numbers given to switch_user_at count both kinds.
    services.same_account = [check = services.account.access_check](const records::User& user) -> base::Result<void> {
      // A failed check returns its own failure from here, so only a real change of user gives the
      // account text.
      TRY_ASSIGN(const records::User now, check());
      if (now.id != user.id) return base::fail(std::string(kHandoffAccountText));
      return base::ok();
    };
    services.post_prompt = [this](const json& params) -> base::Result<json> {
      // Recorded before the answer is given, so `prompts` counts the calls the agent received,
      // including those it turns down.
      prompts.push_back(params);
      return agent_answer;
    };
  }

  // Takes json instead of numbers and booleans so that tests can write values of the wrong type,
  // such as "1" or 1.0 for the schema.
  void mark_ready(const json& at, const json& schema = 1, const json& research = true) {
    write_json(bindings() / "ready.json", json{{"schema", schema}, {"at", at}, {"researchContext", research}});
  }
  // Workspaces and the list of ids that count as listed are stored apart, so a test can have a
  // workspace that exists but is not listed.
  void write_workspaces(const json& workspaces, const json& listed, const json& archived) {
    write_json(paths.dsh_home / "storages" / "workspace.json",
               json{{"tables", {{"workspaces", workspaces}}},
                    {"global", {{"workspaceIds", listed}, {"archivedSessionIds", archived}}}});
  }
  fs::path bindings() const { return paths.dsh_home / "workflow-bindings"; }
  // One folder for each session and one file for each request id: this path is what makes a
  // repeated request meet its earlier record.
  fs::path record(std::string_view session = "s-1") const {
    return bindings() / "research-handoffs" / std::string(session) / (std::string(kRequestId) + ".json");
  }

  // The id in braces and the slash after the project are both valid but not in normal form; the
  // stored record must show them normalised.
  json request() const {
    return json{{"sessionId", "s-1"},
                {"summary", "请继续执行：验证假设"},
                {"context", "# 任务\n步骤"},
                {"requestId", "{9B2F4A1E-6C3D-4E5F-8A7B-0C1D2E3F4A5B}"},
                {"project", project.string() + "/"}};
  }
  json with(std::string key, json value) const {
    json r = request();
    r[key] = std::move(value);
    return r;
  }

  base::Result<json> handoff(const json& payload) { return research_handoff_run(paths, services, payload); }

  testing::TempDir dir;
  app::AppPaths paths;
  fs::path project;
  FakeAccount account;
  HandoffServices services;
  std::vector<json> prompts;
  // Accepts by default; a test replaces it to play an agent that declines or cannot be reached.
  base::Result<json> agent_answer = json{{"accepted", true}, {"requestId", kRequestId}, {"sessionId", "s-1"}};
};

// A hand-off keeps the whole task once, under the normalised request id, and
// posts only its summary as a queued prompt; the answer and the log say it
// was accepted.
TEST_F(ResearchHandoffTest, KeepsTheTaskAndPostsItsSummary) {
  const json expected_answer{{"accepted", true}, {"requestId", kRequestId}, {"sessionId", "s-1"}};
  EXPECT_THAT(handoff(request()), HoldsValue(Eq(expected_answer)));
  // Compares bytes, which fixes the sorted keys, the unescaped Chinese text and the canonical
  // project path without the slash that request() added.
  EXPECT_EQ(read_bytes(record()),
            R"({"context":"# 任务\n步骤","ownerId":")" + std::string(kUser) + R"(","project":")" +
                fs::canonical(project).string() + R"(","requestId":")" + std::string(kRequestId) +
                R"(","schema":1,"sessionId":"s-1","summary":"请继续执行：验证假设"})");
  ASSERT_EQ(prompts.size(), 1u);
  // The context is absent from the prompt: the agent gets the summary and the id, and the long
  // task stays in the file.
  EXPECT_EQ(prompts[0].dump(), R"({"content":[{"text":"请继续执行：验证假设","type":"text"}],"mode":"queue","requestId":")" +
                                   std::string(kRequestId) + R"(","sessionId":"s-1"})");
  // Lists the folder to show that no temporary or lock file is left beside the record.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(record().parent_path())) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre(std::string(kRequestId) + ".json"));
  EXPECT_EQ(account.log(), (std::vector<std::string>{std::string(kUser) + " research_handoff",
                                                     std::string(kUser) + " research_handoff_accepted"}));
}

// The same task again writes nothing and posts again; other content under
// the same request id is refused, and the first task stays.
TEST_F(ResearchHandoffTest, RepeatsAreIdempotentAndChangesRefused) {
  ASSERT_THAT(handoff(request()), zelqa::testing::Succeeds());
  const std::string first = read_bytes(record());
  // Equal contents alone would not tell a rewrite from no write at all, so the time is compared
  // too.
  const auto written = fs::last_write_time(record());
  EXPECT_THAT(handoff(request()), zelqa::testing::Succeeds());
  EXPECT_EQ(fs::last_write_time(record()), written);
  EXPECT_EQ(prompts.size(), 2u);
  for (const json& changed : {with("context", "# other"), with("summary", "请继续执行：别的")}) {
    SCOPED_TRACE(changed.dump());
    EXPECT_THAT(handoff(changed), FailsWith(Eq(kHandoffTakenText)));
  }
  EXPECT_EQ(read_bytes(record()), first);
  // Still the two prompts from above: a refused change must not reach the agent.
  EXPECT_EQ(prompts.size(), 2u);
  EXPECT_EQ(account.log().back(), std::string(kUser) + " research_handoff_unconfirmed");
}

// The request's rules; every refusal is the one text and writes nothing.
TEST_F(ResearchHandoffTest, RequestRules) {
  json extra = request();
  extra["accepted"] = true;
  json missing = request();
  missing.erase("context");
  // Where a rule has a limit, the value lies just past it, for example 513 characters against 512,
  // so a limit that is off by one shows up.
  const std::vector<std::pair<std::string, json>> refused = {
      {"extra key", extra},
      {"no context", missing},
      {"session id of 129 bytes", with("sessionId", std::string(129, 's'))},
      {"session id with a dot", with("sessionId", "s.1")},
      {"empty session id", with("sessionId", "")},
      {"summary with a line feed", with("summary", "a\nb")},
      {"summary with a carriage return", with("summary", "a\rb")},
      {"summary of 513 characters", with("summary", repeat("研", 513))},
      {"summary of spaces", with("summary", "   ")},
      {"context of spaces", with("context", " \n ")},
      {"context with NUL", with("context", std::string("a\0b", 3))},
      {"context of 1,500,001 bytes", with("context", std::string(1'500'001, 'c'))},
      {"project of 8193 bytes", with("project", "/" + std::string(8192, 'p'))},
      {"request id not a UUID", with("requestId", "request-1")},
      {"summary as a number", with("summary", 5)},
  };
  for (const auto& [name, payload] : refused) {
    SCOPED_TRACE(name);
    EXPECT_THAT(handoff(payload), FailsWith(Eq(kHandoffIncompleteText)));
  }
  // Not even the folder may be created, so the request is checked before anything is prepared on
  // disk.
  EXPECT_FALSE(fs::exists(bindings() / "research-handoffs"));
  EXPECT_TRUE(prompts.empty());
  // The limits themselves pass.
  EXPECT_THAT(handoff(with("summary", repeat("研", 512))), zelqa::testing::Succeeds());
  // The next request has the same id but another context; with the old record in place it would be
  // refused as taken.
  fs::remove_all(bindings() / "research-handoffs");
  EXPECT_THAT(handoff(with("context", std::string(1'500'000, 'c'))), zelqa::testing::Succeeds());
  fs::remove_all(bindings() / "research-handoffs");
  // The mismatch text shows that 128 bytes passed the format rule: the refusal comes later,
  // because no workspace holds that session.
  EXPECT_THAT(handoff(with("sessionId", std::string(128, 's'))), FailsWith(Eq(kHandoffMismatchText)));
}

// The agent is ready while its marker says so and is at most 20 s old and
// not from the future.
TEST_F(ResearchHandoffTest, ReadinessMarker) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"20,000 ms old", [&] { mark_ready(kNowMs - 20000); }},
      {"20,001 ms old", [&] { mark_ready(kNowMs - 20001); }},
      {"from the future", [&] { mark_ready(kNowMs + 1); }},
      {"researchContext false", [&] { mark_ready(kNowMs, 1, false); }},
      {"researchContext as text", [&] { mark_ready(kNowMs, 1, "true"); }},
      {"schema as text", [&] { mark_ready(kNowMs, "1"); }},
      {"schema 1.0", [&] { mark_ready(kNowMs, 1.0); }},
      {"at as fraction", [&] { mark_ready(kNowMs - 0.5); }},
      {"no marker", [&] { fs::remove(bindings() / "ready.json"); }},
      {"marker of 8193 bytes",
       [&] {
         // Blanks after the JSON leave it readable, so only the size can be the reason for the
         // refusal.
         std::ofstream(bindings() / "ready.json", std::ios::trunc)
             << json{{"schema", 1}, {"at", kNowMs}, {"researchContext", true}}.dump() << std::string(8193, ' ');
       }},
      {"marker through a link",
       [&] {
         // The target holds a valid marker, so the refusal can come only from the link itself.
         write_json(dir / "ready-elsewhere.json", json{{"schema", 1}, {"at", kNowMs}, {"researchContext", true}});
         fs::remove(bindings() / "ready.json");
         fs::create_symlink(dir / "ready-elsewhere.json", bindings() / "ready.json");
       }},
  };
  for (const auto& [name, set] : cases) {
    SCOPED_TRACE(name);
    // Each case starts without a marker, so one that failed to write its own could not pass on the
    // marker of the case before.
    fs::remove(bindings() / "ready.json");
    set();
    const auto answer = handoff(request());
    // Only the first case may succeed: an age of exactly 20,000 ms is still ready, and one
    // millisecond more is not.
    if (name == "20,000 ms old") {
      EXPECT_THAT(answer, zelqa::testing::Succeeds());
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(kHandoffNotReadyText)));
    }
  }
}

// The conversation must be live and belong to exactly one listed workspace
// whose folder is the project's.
TEST_F(ResearchHandoffTest, ConversationMustBelongToTheProject) {
  const json p1 = project.string();
  const json p2 = (dir / "projects" / "p2").string();
  // The columns are the workspaces, the listed ids, the archived sessions and the expected text,
  // where an empty text means accepted. The two accounts of "s-1" in w1 and w3 are refused when
  // both are listed, but accepted when only w1 is.
  const std::vector<std::tuple<std::string, json, json, json, std::string>> cases = {
      {"archived though its workspace matches", json{{"w1", {{"path", p1}, {"sessionIds", {"s-1"}}}}}, {"w1"},
       {"s-1"}, std::string(kHandoffMismatchText)},
      {"in two workspaces",
       json{{"w1", {{"path", p1}, {"sessionIds", {"s-1"}}}}, {"w3", {{"path", p1}, {"sessionIds", {"s-1"}}}}},
       {"w1", "w3"}, json::array(), std::string(kHandoffMismatchText)},
      {"in two workspaces, one not listed",
       json{{"w1", {{"path", p1}, {"sessionIds", {"s-1"}}}}, {"w3", {{"path", p1}, {"sessionIds", {"s-1"}}}}},
       {"w1"}, json::array(), ""},
      {"no workspace listed", json{{"w1", {{"path", p1}, {"sessionIds", {"s-1"}}}}}, json::array(), json::array(),
       std::string(kHandoffMismatchText)},
      {"workspace of another folder", json{{"w1", {{"path", p2}, {"sessionIds", {"s-1"}}}}}, {"w1"}, json::array(),
       std::string(kHandoffMismatchText)},
      {"workspace path missing", json{{"w1", {{"path", (dir / "gone").string()}, {"sessionIds", {"s-1"}}}}}, {"w1"},
       json::array(), "所选路径不存在或无法访问"},
      {"workspace path not a text", json{{"w1", {{"path", 5}, {"sessionIds", {"s-1"}}}}}, {"w1"}, json::array(),
       std::string(kHandoffMismatchText)},
  };
  for (const auto& [name, workspaces, listed, archived, text] : cases) {
    SCOPED_TRACE(name);
    write_workspaces(workspaces, listed, archived);
    // Keeps the cases apart, so that a record left by an accepted one cannot affect the next.
    fs::remove_all(bindings() / "research-handoffs");
    if (text.empty()) {
      EXPECT_THAT(handoff(request()), zelqa::testing::Succeeds());
    } else {
      EXPECT_THAT(handoff(request()), FailsWith(Eq(text)));
    }
  }
  fs::remove(paths.dsh_home / "storages" / "workspace.json");
  EXPECT_THAT(handoff(request()), FailsWith(Eq(kHandoffSaveText)));
  std::ofstream(dir / "file.txt") << "x";
  // The workspace file is still gone, yet the text is no longer the one for that: the project
  // folder is checked before the workspaces are read.
  EXPECT_THAT(handoff(with("project", (dir / "file.txt").string())), FailsWith(Eq(kHandoffMismatchText)));
  EXPECT_THAT(handoff(with("project", "relative")), FailsWith(Eq("请选择完整的本机文件或文件夹路径")));
}

// Only the boolean true counts as accepted; a failed call is unconfirmed. The
// task stays recorded either way, for a retry.
TEST_F(ResearchHandoffTest, AgentAnswers) {
  // The first three are answers that arrived without a boolean true under "accepted"; in the last
  // the call itself fails, so whether the agent took the task is not known.
  const std::vector<std::pair<base::Result<json>, std::string_view>> cases = {
      {json{{"accepted", "true"}}, kHandoffNotAcceptedText},
      {json{{"accepted", false}}, kHandoffNotAcceptedText},
      {json::array({true}), kHandoffNotAcceptedText},
      {base::fail("dsh 未运行"), kHandoffUnknownText},
  };
  for (const auto& [answer, text] : cases) {
    SCOPED_TRACE(std::string(text));
    agent_answer = answer;
    // The same request runs in each case. From the second on it meets its own record, which counts
    // as a repeat and is posted again.
    EXPECT_THAT(handoff(request()), FailsWith(Eq(text)));
    EXPECT_TRUE(fs::exists(record()));
  }
}

// The signed-in user must stay the same throughout; a failed access check
// passes its text on and writes no log line. Links on the way to the records
// are refused.
TEST_F(ResearchHandoffTest, AccountAndLinks) {
  // The first check sees the usual user and the second the other one, so the re-check right after
  // access refuses.
  account.switch_user_at(2);
  EXPECT_THAT(handoff(request()), FailsWith(Eq(kHandoffAccountText)));
  // Moves the switch 1000 checks ahead, which in effect signs the first user back in.
  account.switch_user_at(1000);
  // The checks: access, re-check, while writing (the third), after the lock.
  account.switch_user_at(3);
  EXPECT_THAT(handoff(request()), FailsWith(Eq(kHandoffAccountText)));
  EXPECT_FALSE(fs::exists(record()));
  // The session's folder exists by then, so the third check falls after its creation; what was
  // being written has to be removed again.
  EXPECT_TRUE(fs::is_empty(record().parent_path()));
  account.switch_user_at(1000);

  fs::remove_all(bindings() / "research-handoffs");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", bindings() / "research-handoffs");
  EXPECT_THAT(handoff(request()), FailsWith(Eq(kHandoffSaveText)));
  // The link leads to a real, writable folder, so its being empty shows that the link was refused
  // and not followed.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  // Removes the link itself and leaves its target alone.
  fs::remove(bindings() / "research-handoffs");

  fs::create_directory_symlink(paths.dsh_home, dir / "home-link");
  app::AppPaths linked = paths;
  // Here the link stands at the top of the path: the marker and the workspaces can be reached
  // through it, but the record must still not be saved.
  linked.dsh_home = dir / "home-link";
  EXPECT_THAT(research_handoff_run(linked, services, request()), FailsWith(Eq(kHandoffSaveText)));

  // Stays in force for all later checks, so this has to be the last part of the test.
  account.fail_with("UNAUTHORIZED: 请先登录");
  const auto lines = account.log().size();
  EXPECT_THAT(handoff(request()), FailsWith(Eq("UNAUTHORIZED: 请先登录")));
  EXPECT_EQ(account.log().size(), lines);
}

}  // namespace
}  // namespace zelqa::research
