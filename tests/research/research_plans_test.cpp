/*
 * Exercises the storage of research plans and the rules their values must keep. The rule tests
 * build a valid plan as JSON, change one thing in it, read it into a record and check what the
 * validator says. The storage tests share a fixture with a temporary account folder, a project
 * folder and a fake account, and mostly go through the same load and save action, dropping to the
 * lower-level functions where a test needs a storage key or a prepared account. Saves form a
 * chain: each must name the revision stored last, so the order of calls within a test matters. The
 * last two tests fork child processes to break or kill a save without harming the test process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "research/research_fakes.h"
#include "research/research_plans.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

// Gives the smallest item that passes: `detail` may be empty, and `doi`, `pmid` and `url` are left
// out because they are optional.
json evidence(std::string id, std::string kind = "paper") {
  return json{{"id", std::move(id)}, {"kind", std::move(kind)}, {"title", "Title"}, {"detail", ""}};
}

// Holds one node of each basis: n1 is a source and must cite evidence, n2 is a hypothesis and may
// cite none. Cases that change node 0 therefore work on the stricter kind.
json valid_analysis() {
  return json{{"title", "Graph"},
              {"summary", ""},
              {"nodes",
               {json{{"id", "n1"}, {"kind", "question"}, {"label", "Q"}, {"summary", ""}, {"basis", "source"},
                     {"evidenceIds", {"e1"}}},
                json{{"id", "n2"}, {"kind", "finding"}, {"label", "F"}, {"summary", ""}, {"basis", "hypothesis"},
                     {"evidenceIds", json::array()}}}},
              {"edges",
               {json{{"id", "x1"}, {"source", "n1"}, {"target", "n2"}, {"label", ""}, {"basis", "hypothesis"},
                     {"evidenceIds", json::array()}}}},
              {"suggestions",
               {json{{"id", "s1"}, {"title", "Next"}, {"reason", "Why"}, {"requirements", json::array()},
                     {"steps", {"Do"}}, {"evidenceIds", {"e1"}}, {"limitations", "Limits"}}}}};
}

// The ids e1 and E1 differ only in letter case, so the unchanged plan already shows that ids are
// compared exactly. Only e1 is cited by the analysis, which leaves the second item free for cases
// to change without breaking a reference.
json valid_state() {
  return json{{"version", 1},           {"revision", 0},     {"topic", "课题"},
              {"evidence", {evidence("e1"), evidence("E1")}}, {"analysis", valid_analysis()},
              {"analysisStale", false}, {"updatedAt", ""}};
}

// `n` counts units, not bytes: 2000 times "研" is 2000 characters but 6000 bytes in UTF-8, which is
// how the cases tell a character limit from a byte limit.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Starts from an explicit array so that `n` = 0 gives [] and not null. `make` receives indexes
// from 0.
json many(std::size_t n, const std::function<json(std::size_t)>& make) {
  json out = json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back(make(i));
  return out;
}

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened reads as an
// empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A folder that cannot be opened gives an empty list instead of an exception. The names are sorted
// because directory iteration has no fixed order, while the tests compare with ElementsAre.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

// `change` edits a fresh valid plan in place, and `valid` says whether the validator must accept
// the result.
struct RuleCase {
  std::string name;
  std::function<void(json&)> change;
  bool valid;
};

// Every value rule of a plan, each case one change to a valid plan.
TEST(ResearchPlanRules, EachRuleAcceptsItsLimitAndRefusesPastIt) {
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // change would never reach the plan.
  auto node = [](json& s) -> json& { return s["analysis"]["nodes"][0]; };
  auto suggestion = [](json& s) -> json& { return s["analysis"]["suggestions"][0]; };
  const std::vector<RuleCase> cases = {
      {"valid plan", [](json&) {}, true},
      {"version 2", [](json& s) { s["version"] = 2; }, false},
      {"topic of 2000 Chinese characters", [](json& s) { s["topic"] = repeat("研", 2000); }, true},
      {"topic of 2001 characters", [](json& s) { s["topic"] = repeat("研", 2001); }, false},
      {"blank topic", [](json& s) { s["topic"] = "   "; }, true},
      {"topic holding NUL", [](json& s) { s["topic"] = std::string("a\0b", 3); }, false},
      {"revision 2^53-2", [](json& s) { s["revision"] = 9007199254740990ULL; }, true},
      {"revision 2^53-1", [](json& s) { s["revision"] = 9007199254740991ULL; }, false},
      {"updatedAt of 41", [](json& s) { s["updatedAt"] = std::string(41, '1'); }, false},
      {"80 evidence items", [](json& s) { s["evidence"] = many(80, [](std::size_t i) { return evidence("e" + std::to_string(i + 1)); }); }, true},
      {"81 evidence items", [](json& s) { s["evidence"] = many(81, [](std::size_t i) { return evidence("e" + std::to_string(i + 1)); }); }, false},
      {"evidence id of 100 bytes", [](json& s) { s["evidence"][1]["id"] = std::string(100, 'a'); }, true},
      {"evidence id of 101 bytes", [](json& s) { s["evidence"][1]["id"] = std::string(101, 'a'); }, false},
      {"evidence id with a space", [](json& s) { s["evidence"][1]["id"] = "a b"; }, false},
      {"evidence id with a slash", [](json& s) { s["evidence"][1]["id"] = "a/b"; }, false},
      {"evidence id with .:-_", [](json& s) { s["evidence"][1]["id"] = "a.b:c-d_e"; }, true},
      {"two evidence items with one id", [](json& s) { s["evidence"][1]["id"] = "e1"; }, false},
      {"evidence kind method", [](json& s) { s["evidence"][1]["kind"] = "method"; }, false},
      {"evidence title of 300 non-ASCII", [](json& s) { s["evidence"][1]["title"] = repeat("文", 300); }, true},
      {"evidence title of spaces", [](json& s) { s["evidence"][1]["title"] = " \u3000 "; }, false},
      {"evidence detail of 8001", [](json& s) { s["evidence"][1]["detail"] = std::string(8001, 'd'); }, false},
      {"evidence doi of 8192", [](json& s) { s["evidence"][1]["doi"] = std::string(8192, 'd'); }, true},
      {"evidence pmid of 8193", [](json& s) { s["evidence"][1]["pmid"] = std::string(8193, 'd'); }, false},
      {"empty url", [](json& s) { s["evidence"][1]["url"] = ""; }, true},
      {"https url", [](json& s) { s["evidence"][1]["url"] = "https://example.org/a"; }, true},
      {"url scheme in capitals", [](json& s) { s["evidence"][1]["url"] = "HTTP://example.org/"; }, true},
      {"ftp url", [](json& s) { s["evidence"][1]["url"] = "ftp://example.org/"; }, false},
      {"relative url", [](json& s) { s["evidence"][1]["url"] = "/papers/1"; }, false},
      {"url with a user name", [](json& s) { s["evidence"][1]["url"] = "https://me@example.org/"; }, false},
      {"url with a password", [](json& s) { s["evidence"][1]["url"] = "https://:pw@example.org/"; }, false},
      {"evidence and node share an id",
       [&](json& s) {
         // The edge has to follow the renamed node. If it still named n1, the plan would be
         // refused for an unknown node and the shared id would not be tested.
         node(s)["id"] = "e1";
         s["analysis"]["edges"][0]["source"] = "e1";
       },
       true},
      {"node of kind note", [&](json& s) { node(s)["kind"] = "note"; }, false},
      {"node basis capitalised", [&](json& s) { node(s)["basis"] = "Source"; }, false},
      {"source node without evidence", [&](json& s) { node(s)["evidenceIds"] = json::array(); }, false},
      {"hypothesis node without evidence",
       [&](json& s) {
         // Differs from the case before it only in the basis, which shows that the need for
         // evidence comes from "source" alone.
         node(s)["basis"] = "hypothesis";
         node(s)["evidenceIds"] = json::array();
       },
       true},
      {"reference to missing evidence", [&](json& s) { node(s)["evidenceIds"] = {"e9"}; }, false},
      {"reference named twice", [&](json& s) { node(s)["evidenceIds"] = {"e1", "e1"}; }, false},
      {"empty node label", [&](json& s) { node(s)["label"] = ""; }, false},
      {"two nodes with one id", [](json& s) { s["analysis"]["nodes"][1]["id"] = "n1"; }, false},
      {"edge to an unknown node", [](json& s) { s["analysis"]["edges"][0]["target"] = "n9"; }, false},
      {"edge to itself", [](json& s) { s["analysis"]["edges"][0]["target"] = "n1"; }, true},
      {"60 nodes", [](json& s) { s["analysis"]["nodes"] = many(60, [](std::size_t i) { return json{{"id", "n" + std::to_string(i + 1)}, {"kind", "method"}, {"label", "M"}, {"summary", ""}, {"basis", "hypothesis"}, {"evidenceIds", json::array()}}; }); }, true},
      {"61 nodes", [](json& s) { s["analysis"]["nodes"] = many(61, [](std::size_t i) { return json{{"id", "n" + std::to_string(i + 1)}, {"kind", "method"}, {"label", "M"}, {"summary", ""}, {"basis", "hypothesis"}, {"evidenceIds", json::array()}}; }); }, false},
      {"101 edges", [](json& s) { s["analysis"]["edges"] = many(101, [](std::size_t i) { return json{{"id", "x" + std::to_string(i)}, {"source", "n1"}, {"target", "n2"}, {"label", ""}, {"basis", "hypothesis"}, {"evidenceIds", json::array()}}; }); }, false},
      {"12 suggestions", [](json& s) { s["analysis"]["suggestions"] = many(12, [&](std::size_t i) { json one = valid_analysis()["suggestions"][0]; one["id"] = "s" + std::to_string(i); return one; }); }, true},
      {"13 suggestions", [](json& s) { s["analysis"]["suggestions"] = many(13, [&](std::size_t i) { json one = valid_analysis()["suggestions"][0]; one["id"] = "s" + std::to_string(i); return one; }); }, false},
      {"suggestion without steps", [&](json& s) { suggestion(s)["steps"] = json::array(); }, false},
      {"20 steps", [&](json& s) { suggestion(s)["steps"] = many(20, [](std::size_t) { return "step"; }); }, true},
      {"21 steps", [&](json& s) { suggestion(s)["steps"] = many(21, [](std::size_t) { return "step"; }); }, false},
      {"21 requirements", [&](json& s) { suggestion(s)["requirements"] = many(21, [](std::size_t) { return "r"; }); }, false},
      {"step of 1000", [&](json& s) { suggestion(s)["steps"] = {std::string(1000, 's')}; }, true},
      {"step of 1001", [&](json& s) { suggestion(s)["steps"] = {std::string(1001, 's')}; }, false},
      {"blank requirement", [&](json& s) { suggestion(s)["requirements"] = {"  "}; }, false},
      {"empty limitations", [&](json& s) { suggestion(s)["limitations"] = ""; }, false},
      {"empty reason", [&](json& s) { suggestion(s)["reason"] = ""; }, false},
      {"suggestion shares the node's id", [&](json& s) { suggestion(s)["id"] = "n1"; }, true},
      {"81 references", [&](json& s) {
         // Builds e0 to e80 and drops the last, leaving 80 items, the most a plan may hold, so the
         // evidence list itself stays valid.
         s["evidence"] = many(81, [](std::size_t i) { return evidence("e" + std::to_string(i)); });
         s["evidence"].erase(80);
         suggestion(s)["evidenceIds"] = many(80, [](std::size_t i) { return "e" + std::to_string(i); });
         // The 80 references already name every item, so the 81st can only be a repeat of one of
         // them.
         suggestion(s)["evidenceIds"].push_back("e1");
       }, false},
  };
  // Every case starts from its own valid plan, so changes do not add up, and the trace names the
  // case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json state = valid_state();
    c.change(state);
    const auto read = records::research_state_from_json(state);
    // Reading has to succeed even for the invalid cases: they have the right shape and types and
    // only wrong values, so the refusal below is known to come from the validator. A failure here
    // ends the test, as there would be no record to check.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    if (c.valid) {
      EXPECT_THAT(validate_research_state(*read), Succeeds());
    } else {
      EXPECT_THAT(validate_research_state(*read), FailsWith(Eq(kResearchInvalidText)));
    }
  }
}

// The text rule counts characters, not bytes, refuses NUL, and with its flag
// refuses text of Unicode white space only.
TEST(ResearchPlanRules, TextRule) {
  // Five characters of three bytes each make 15 bytes, which pass a limit of 5.
  EXPECT_TRUE(check_text_field(repeat("研", 5), 5, true));
  EXPECT_FALSE(check_text_field(repeat("研", 6), 5, true));
  EXPECT_TRUE(check_text_field("", 5, false));
  EXPECT_FALSE(check_text_field("", 5, true));
  // Three characters are within the limit, so only the white space rule can refuse them. U+3000 is
  // the ideographic space, which an ASCII-only check would miss.
  EXPECT_FALSE(check_text_field("\u3000\t\n", 5, true));
  // The length is given because a plain "\0" literal would become an empty string, which is
  // accepted when the flag is off.
  EXPECT_FALSE(check_text_field(std::string("\0", 1), 5, false));
}

// Request ids in their four forms give the lower-case hyphenated one.
TEST(ResearchPlanRules, RequestIds) {
  const std::string id = "3f1d2c4b-5a69-4e7d-8c0b-1a2b3c4d5e6f";
  // Covers hyphenated, bare 32-digit, braced and URN forms. The two in capitals must come back in
  // lower case.
  for (const std::string& form : {id, std::string("3F1D2C4B5A694E7D8C0B1A2B3C4D5E6F"), "{" + id + "}",
                                 std::string("urn:uuid:3F1D2C4B-5A69-4E7D-8C0B-1A2B3C4D5E6F")}) {
    SCOPED_TRACE(form);
    EXPECT_THAT(research_request_id(json{{"requestId", form}}), HoldsValue(Eq(id)));
  }
  // A malformed id, a number, a missing key and a body that is no object all end in the same
  // error, so none of them may throw while being read.
  for (const json& bad : {json{{"requestId", "x"}}, json{{"requestId", 5}}, json::object(), json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_THAT(research_request_id(bad), FailsWith(Eq(kResearchInvalidText)));
  }
}

// Gives each storage test its own folders and fake account. The load and save helpers send a
// request the way a caller would, which takes in the access checks and the log as well as the file
// work.
class ResearchStorage : public ::testing::Test {
 protected:
  // Only the account folder and the project are created. The plans folder is left out on purpose,
  // so the first save has to create it.
  void SetUp() override {
    root = dir / "account";
    project = dir / "projects" / "proj";
    fs::create_directories(root);
    fs::create_directories(project);
  }

  // The folder is passed both as the action's path and inside the request body, and the two agree.
  base::Result<json> load(const fs::path& folder) {
    return research_action_run(account.services(), root, "load", folder.string(), json{{"project", folder.string()}});
  }
  // `expected` is JSON rather than a number so that tests can also send negative, fractional, text
  // and null revisions.
  base::Result<json> save(const fs::path& folder, json expected, json state) {
    return research_action_run(account.services(), root, "save", folder.string(),
                               json{{"project", folder.string()}, {"expectedRevision", std::move(expected)},
                                    {"state", std::move(state)}});
  }
  // Works out the file from the project key, the same name the storage uses: the key with ".json",
  // inside "research-plans" under the account folder.
  fs::path record_of(const fs::path& folder) {
    return root / "research-plans" / (research_project_dir(folder.string()).value() + ".json");
  }

  zelqa::testing::TempDir dir;
  fs::path root;
  fs::path project;
  // Supplies the services for the actions, records their log lines and can be told to change user
  // or fail at a chosen access check.
  FakeAccount account;
};

// A project without a plan loads as null; each save stores the revision it
// started from plus one with the save time, whatever revision and time the
// state carried; a save from a stale revision is refused and merges nothing;
// the file holds the compact plan in declaration order.
TEST_F(ResearchStorage, LoadSaveRoundTripWithRevisions) {
  EXPECT_THAT(load(project), HoldsValue(Eq(json(nullptr))));
  json state = valid_state();
  // Neither value may reach the file: the save below must give revision 1, not 42, and its own
  // time.
  state["revision"] = 41;
  state["updatedAt"] = "yesterday";
  // For a project without a stored plan, 0 is the revision to start from.
  const auto first = save(project, 0, state);
  ASSERT_THAT(first, Succeeds());
  EXPECT_EQ((*first)["revision"], 1);
  // An exact time can be expected because it comes from the fake account's services and not from
  // the system clock.
  EXPECT_EQ((*first)["updatedAt"], "2026-03-01T08:05:09.000Z");
  EXPECT_THAT(load(project), HoldsValue(Eq(*first)));

  state["topic"] = "second";
  // The stored revision is now 1. Both 0, which is behind it, and 2, which is ahead, are refused,
  // so the number must match exactly.
  EXPECT_THAT(save(project, 0, state), FailsWith(Eq(kResearchConflictText)));
  EXPECT_THAT(save(project, 2, state), FailsWith(Eq(kResearchConflictText)));
  EXPECT_EQ(load(project).value()["topic"], "课题");
  const auto second = save(project, 1, state);
  ASSERT_THAT(second, Succeeds());
  EXPECT_EQ((*second)["revision"], 2);

  records::ResearchState stored = records::research_state_from_json(*second).value();
  // Reading the returned plan back into a record and writing it as text must give the file's exact
  // bytes, so the answer and the file cannot drift apart.
  EXPECT_EQ(read_bytes(record_of(project)), records::research_state_to_text(stored).value());
  // The record is the only file left, so a finished save leaves no temporary file beside it.
  EXPECT_THAT(names_in(root / "research-plans"), ::testing::ElementsAre(record_of(project).filename()));
  // One line for each of the seven actions above, in call order. The two saves refused for their
  // revision are logged too.
  EXPECT_EQ(account.log(), (std::vector<std::string>{
                               std::string(kUser) + " research_load", std::string(kUser) + " research_save",
                               std::string(kUser) + " research_load", std::string(kUser) + " research_save",
                               std::string(kUser) + " research_save", std::string(kUser) + " research_load",
                               std::string(kUser) + " research_save"}));
}

// The same folder written another way (through a link, with a relative part
// or a trailing slash) is the same plan; folders whose names differ only in
// letter case are two projects with two plans on this system.
TEST_F(ResearchStorage, ProjectKeyFollowsTheResolvedFolderAndKeepsLetterCase) {
  // Differs from the project only in its capital P, so this test needs a file system that tells
  // letter case apart.
  const fs::path upper = dir / "projects" / "Proj";
  fs::create_directories(upper);
  fs::create_directory_symlink(project, dir / "link");
  ASSERT_THAT(save(project, 0, valid_state()), Succeeds());
  // The folder "x" must exist, because a path through "x/.." is only resolved if "x" is there.
  fs::create_directories(dir / "projects" / "x");
  for (const std::string& same : {(dir / "link").string(), (dir / "projects" / "x" / ".." / "proj").string(),
                                  project.string() + "/"}) {
    SCOPED_TRACE(same);
    // A failed load turns into a null value whose "revision" is null, so it shows up as a mismatch
    // against 1 instead of an exception.
    EXPECT_EQ(load(same).value_or(json())["revision"], 1);
  }
  EXPECT_THAT(load(upper), HoldsValue(Eq(json(nullptr))));
  // Pins the key to the SHA-256 of the canonical path. Any other way of deriving it would make
  // plans already stored impossible to find.
  EXPECT_EQ(research_project_dir(project.string()).value(), base::sha256_hex(fs::canonical(project).string()));

  write_bytes(dir / "file.txt", "x");
  EXPECT_THAT(load(dir / "file.txt"), FailsWith(Eq(kProjectNotFolderText)));
  EXPECT_THAT(load(dir / "missing"), FailsWith(Eq("所选路径不存在或无法访问")));
  EXPECT_THAT(load("relative/proj"), FailsWith(Eq("请选择完整的本机文件或文件夹路径")));
}

// A stored record that does not read, breaks a rule, is too large or is no
// file blocks load and save with RESEARCH_CORRUPT and is left as it was.
TEST_F(ResearchStorage, CorruptRecordsAreRefusedAndLeftUntouched) {
  ASSERT_THAT(save(project, 0, valid_state()), Succeeds());
  const fs::path record = record_of(project);
  const std::string good = read_bytes(record);
  json extra = json::parse(good);
  extra["extra"] = 1;
  json version = json::parse(good);
  version["version"] = 2;
  // Each case starts from a good record. Trailing spaces are legal JSON, so the padded one is
  // wrong only in its size. The fraction case swaps the 12 characters `"revision":1` for
  // `"revision":1.5`, which relies on the file being compact, without a space after the colon.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"extra key", extra.dump()},
      {"version 2", version.dump()},
      {"not JSON", "{\"version\":1,"},
      {"1,500,001 bytes", good + std::string(1'500'001 - good.size(), ' ')},
      {"revision as fraction", std::string(good).replace(good.find("\"revision\":1"), 12, "\"revision\":1.5")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(record, bytes);
    EXPECT_THAT(load(project), FailsWith(Eq(kResearchCorruptText)));
    // Names revision 1, which is the right one for the good record, so the refusal is about the
    // damage and not a conflict.
    EXPECT_THAT(save(project, 1, valid_state()), FailsWith(Eq(kResearchCorruptText)));
    EXPECT_EQ(read_bytes(record), bytes);
  }
  // Exactly 1,500,000 bytes (white space after the record) still reads.
  write_bytes(record, good + std::string(1'500'000 - good.size(), ' '));
  EXPECT_THAT(load(project), Succeeds());

  fs::remove(record);
  // A directory with the record's name stands in for a record that is no regular file.
  fs::create_directory(record);
  EXPECT_THAT(load(project), FailsWith(Eq(kResearchCorruptText)));
  EXPECT_TRUE(fs::is_directory(record));
}

// Links in the storage road are refused: the account folder or a folder
// above it, the plans folder and the record itself; a plans "folder" that is
// a file is no storage.
TEST_F(ResearchStorage, LinksAreRefused) {
  ASSERT_THAT(save(project, 0, valid_state()), Succeeds());
  const fs::path record = record_of(project);
  // The stem is the file name without ".json", which is the project key itself.
  const std::string key = record.stem();

  // The link leads to a good record, so being a link is the only reason to refuse it.
  fs::rename(record, dir / "outside.json");
  fs::create_symlink(dir / "outside.json", record);
  EXPECT_THAT(load(project), FailsWith(Eq(kStorageLinkText)));
  EXPECT_THAT(save(project, 1, valid_state()), FailsWith(Eq(kStorageLinkText)));
  // A rename onto the path would have replaced the link with a file. That it is still there shows
  // the save stopped earlier.
  EXPECT_TRUE(fs::is_symlink(record));
  fs::remove(record);

  // By now the folder holds no record, so the save below names revision 0 and can fail only for
  // the linked folder.
  fs::rename(root / "research-plans", dir / "plans-elsewhere");
  fs::create_directory_symlink(dir / "plans-elsewhere", root / "research-plans");
  EXPECT_THAT(read_research_record(root, key), FailsWith(Eq(kStorageLinkText)));
  EXPECT_THAT(save(project, 0, valid_state()), FailsWith(Eq(kStorageLinkText)));
  fs::remove(root / "research-plans");

  write_bytes(root / "research-plans", "file");
  EXPECT_THAT(research_plans_dir(root, key, true), FailsWith(Eq(kStorageInvalidText)));
  fs::remove(root / "research-plans");

  fs::create_directory_symlink(root, dir / "root-link");
  EXPECT_THAT(research_plans_dir(dir / "root-link", key, true), FailsWith(Eq(kStorageLinkText)));
  // Here the account folder is a real directory and only its parent is reached through a link, so
  // checking the last part of the path alone would not be enough.
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real", dir / "parent-link");
  EXPECT_THAT(research_plans_dir(dir / "parent-link" / "inner", key, true), FailsWith(Eq(kStorageLinkText)));
  // The refusal must come before anything is created behind the link.
  EXPECT_FALSE(fs::exists(dir / "real" / "inner" / "research-plans"));

  // Keys are SHA-256 values in hex, 64 characters long, so "abc" is refused before it becomes part
  // of a path.
  EXPECT_THAT(research_plans_dir(root, "abc", true), FailsWith(Eq(kStorageInvalidText)));
  EXPECT_THAT(research_plans_dir("relative", key, true), FailsWith(Eq(kStorageInvalidText)));
}

// The save's arguments: `expectedRevision` a whole number from 0, `state` a
// plan of at most 1,500,000 bytes as received; a plan that outgrows the
// limit once its save time is set is refused with its own text.
TEST_F(ResearchStorage, SaveArguments) {
  for (const json& expected : {json(-1), json(1.5), json("0"), json(nullptr)}) {
    SCOPED_TRACE(expected.dump());
    EXPECT_THAT(save(project, expected, valid_state()), FailsWith(Eq(kResearchInvalidText)));
  }
  // Built by hand because the save helper always sends `expectedRevision`, and here it has to be
  // missing.
  EXPECT_THAT(research_action_run(account.services(), root, "save", project.string(),
                                  json{{"project", project.string()}, {"state", valid_state()}}),
              FailsWith(Eq(kResearchInvalidText)));
  // A plan may also arrive as an array of its values in declaration order: version, revision,
  // topic, evidence, analysis, analysisStale, updatedAt. This save stores revision 1, which the
  // rest of the test builds on.
  EXPECT_THAT(save(project, 0, json::array({1, 0, "", json::array(), nullptr, false, ""})), Succeeds());

  // Padded to 10 bytes under the limit; the save time adds 24.
  json big = valid_state();
  big["analysis"] = nullptr;
  // Uses the full 80 items because the filler must stay within the 8000 characters allowed for a
  // detail. With three-byte characters that is 24,000 bytes an item, or 1,920,000 in all; ASCII
  // would stop at 640,000 and never reach the limit.
  big["evidence"] = many(80, [](std::size_t i) { return evidence("e" + std::to_string(i)); });
  const std::size_t base_size = big.dump().size();
  std::size_t missing = 1'500'000 - 10 - base_size;
  for (auto& item : big["evidence"]) {
    const std::size_t take = std::min<std::size_t>(missing, 24000);
    // Adds exactly `take` bytes: three for each "研" and one for each "d" that fills the remainder.
    // 24,000 gives 8000 characters and no "d". Once `missing` is 0, the remaining items keep an
    // empty detail.
    item["detail"] = repeat("研", take / 3) + std::string(take % 3, 'd');
    missing -= take;
  }
  ASSERT_EQ(big.dump().size(), 1'499'990u);
  // The plan passes as received with 1,499,990 bytes, but the empty `updatedAt` becomes a
  // 24-character time, which makes 1,500,014.
  EXPECT_THAT(save(project, 1, big), FailsWith(Eq(kResearchTooLargeText)));
  // Eleven more bytes make 1,500,001 as received, so the argument check refuses it first, with the
  // general text.
  big["topic"] = big["topic"].get<std::string>() + std::string(11, 't');
  EXPECT_THAT(save(project, 1, big), FailsWith(Eq(kResearchInvalidText)));
  EXPECT_EQ(load(project).value()["revision"], 1);
}

// A sign-in of another user during a save stops it before the record is
// replaced: the old record stays and no temporary file remains; one after the
// replacement is reported although the new record is in place. A failed
// access check passes its own text on and writes no log line.
TEST_F(ResearchStorage, AccountChangesDuringASave) {
  ASSERT_THAT(save(project, 0, valid_state()), Succeeds());
  const fs::path record = record_of(project);
  const std::string before = read_bytes(record);
  // Checks of a save: action, before reading, after writing the temporary
  // file, after the rename, before answering.
  account.switch_user_at(3);
  // The third check comes after the temporary file is written, so the save has to remove that file
  // as well as leave the record alone.
  EXPECT_THAT(save(project, 1, valid_state()), FailsWith(Eq(kAccountChangedText)));
  EXPECT_EQ(read_bytes(record), before);
  EXPECT_THAT(names_in(root / "research-plans"), ::testing::ElementsAre(record.filename()));

  // A second account makes the next save, while the first has its switch moved far off so that it
  // can still load the result.
  FakeAccount later;
  account.switch_user_at(1000);
  ResearchAccount services = later.services();
  // Set after the services were taken, so they have to read the fake's current state. The fourth
  // check follows the rename.
  later.switch_user_at(4);
  EXPECT_THAT(research_action_run(services, root, "save", project.string(),
                                  json{{"project", project.string()}, {"expectedRevision", 1}, {"state", valid_state()}}),
              FailsWith(Eq(kAccountChangedText)));
  // The caller was told the save failed, yet revision 2 is stored. A client has to load again
  // after this error before it saves.
  EXPECT_EQ(load(project).value()["revision"], 2);

  account.fail_with("UNAUTHORIZED: 请先登录");
  const auto lines = account.log().size();
  EXPECT_THAT(load(project), FailsWith(Eq("UNAUTHORIZED: 请先登录")));
  EXPECT_EQ(account.log().size(), lines);
}

// A save that breaks off while it holds the save lock leaves the lock broken:
// every later save fails busy (checked in a child process, so that this
// process's lock stays whole).
TEST_F(ResearchStorage, ASaveThatBrokeOffLeavesTheLockBroken) {
  const std::string key = research_project_dir(project.string()).value();
  const auto state = records::research_state_from_json(valid_state()).value();
  // The fork gives the child its own copy of the lock in memory, so breaking it there does not
  // reach the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves only through _exit. A normal return would run the fixture's clean-up and the
  // rest of the tests a second time, in the child.
  if (child == 0) {
    ResearchAccount throwing = account.services();
    // An exception, unlike an error result, leaves the save midway while it holds the lock.
    throwing.access_check = []() -> base::Result<records::User> { throw std::runtime_error("gone"); };
    try {
      static_cast<void>(save_research_state(throwing, root, key, 0, state, kUser));
      ::_exit(2);
    } catch (const std::runtime_error&) {
    }
    // Uses working services, so only the broken lock can refuse this save. The child reports by
    // exit code: 0 as expected, 2 when the first save did not throw, 3 when the second gave
    // another outcome.
    const auto again = save_research_state(account.services(), root, key, 0, state, kUser);
    ::_exit(!again && again.error().message == kStorageBusyText ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Starting from revision 0 still works, which shows both that the parent's lock is whole and
  // that the child stored nothing.
  EXPECT_THAT(save(project, 0, valid_state()), zelqa::testing::Succeeds());
}

// A save killed at any moment leaves the old record or the new one, whole,
// and the next save goes on from it and leaves no temporary file behind.
TEST_F(ResearchStorage, KilledSaveLeavesAWholeRecord) {
  // The two plans differ by many thousand bytes, so a record cut short or mixed from both would
  // not read as a valid plan.
  json small = valid_state();
  json large = valid_state();
  large["evidence"][0]["detail"] = std::string(8000, 'x');
  large["topic"] = repeat("研", 2000);
  ASSERT_THAT(save(project, 0, small), Succeeds());
  const std::string key = research_project_dir(project.string()).value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stops starting new rounds after 60 seconds, so a slow machine runs fewer rounds instead of
  // hanging.
  for (int round = 0; round < 10 && std::chrono::steady_clock::now() < deadline; ++round) {
    SCOPED_TRACE(round);
    const auto stored = read_research_record(root, key);
    ASSERT_THAT(stored, Succeeds());
    ASSERT_TRUE(stored->has_value());
    const std::uint64_t from = (*stored)->revision;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const ResearchAccount services = account.services();
      const auto a = records::research_state_from_json(small).value();
      const auto b = records::research_state_from_json(large).value();
      // Saves in a tight loop, the large plan on even turns and the small one on odd, each naming
      // the revision the turn before stored. The count is high so that the kill arrives while the
      // loop still runs.
      for (std::uint64_t i = 0; i < 20000; ++i) {
        if (!save_research_state(services, root, key, from + i, i % 2 ? a : b, kUser)) ::_exit(3);
        // Signals only after the second save, so at least two revisions past `from` are stored
        // before the parent starts its delay.
        if (i == 1) (void)!::write(ready[1], "r", 1);
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    // Waits at most 20 seconds. If the child ends early, the closed pipe also wakes the poll, and
    // the check for a signal below then reports it.
    pollfd pfd{ready[0], POLLIN, 0};
    const bool started = ::poll(&pfd, 1, 20000) == 1;
    ::close(ready[0]);
    // The delay grows from 300 to 12,000 microseconds over the ten rounds, so the kills land at
    // different points of a save.
    if (started) std::this_thread::sleep_for(std::chrono::microseconds(300 + round * 1300));
    ::kill(child, SIGKILL);
    int status = 0;
    // The child is killed and collected before `started` is checked, so a failed round leaves no
    // process behind.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(started);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended before the kill: " << status;

    const auto after = read_research_record(root, key);
    ASSERT_THAT(after, Succeeds());
    ASSERT_TRUE(after->has_value());
    // The revision must have moved on, which rules out a record that is whole only because nothing
    // was saved.
    EXPECT_GT((*after)->revision, from);
    ASSERT_THAT(save_research_state(account.services(), root, key, (*after)->revision,
                                    records::research_state_from_json(small).value(), kUser),
                Succeeds());
    // The killed save may have left a temporary file. This one, made by the parent, has to clear
    // it away.
    EXPECT_THAT(names_in(root / "research-plans"), ::testing::ElementsAre(key + ".json"));
  }
}

}  // namespace
}  // namespace zelqa::research
