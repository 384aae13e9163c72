/*
 * Checks how a proposal document is validated and how it is kept on disk. The first tests take one
 * sound document from document(), change one thing and compare the outcome of parse_proposal with
 * an exact error text. The store tests work in a temporary directory with an account folder and a
 * project folder. There proposal_drafts_dir derives the document's folder, save_proposal writes
 * draft.json into it and read_proposal gives it back. A save has to name the revision it started
 * from, so tests that save more than once pass on the number the previous save returned. The
 * signed-in user is supplied as a callback, which lets a test change accounts in the middle of a
 * save.
 */
#include "research/proposal_document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;
namespace fs = std::filesystem;

// The JSON object has the member `name` equal to `value`.
MATCHER_P2(HasMember, name, value, "has the member") {
  // The order matters: at() on a const object needs the key to be there, so contains() is asked
  // first and a missing member becomes a plain mismatch. The value is turned into JSON before
  // comparing, so an int such as 2 equals a stored unsigned 2.
  return arg.is_object() && arg.contains(name) && arg.at(name) == nlohmann::json(value);
}


// Gives a material that passes validation with only its id left open, so that a case can break a
// single field. It has neither pageCount nor remote; the PDF and server rules come into play only
// when a case adds those keys.
json material(std::string id) {
  return {{"id", std::move(id)}, {"title", "通知"},     {"text", "正文"},
          {"url", ""},           {"file", ""},          {"digest", ""},
          {"collectedAt", "2026-01-01T00:00:00Z"},      {"role", "notice"},
          {"links", json::array()}};
}

// The one sound document the cases start from. Requirement r1 refers to material m1, so a change
// that renames or removes m1 breaks the requirement too unless the requirements are emptied with
// it. The key doi is one that validation does not know; it is there to show that such keys survive
// a save.
json document() {
  return {{"version", 1},
          {"topic", "方向"},
          {"title", "题目"},
          {"materials", json::array({material("m1")})},
          {"requirements", json::array({{{"id", "r1"},
                                         {"materialId", "m1"},
                                         {"quote", "q"},
                                         {"value", "v"},
                                         {"category", "c"},
                                         {"confirmed", false}}})},
          {"outline", json::array({{{"id", "s1"},
                                    {"title", "t"},
                                    {"instructions", "i"},
                                    {"evidenceIds", json::array()}}})},
          {"basisConfirmed", false},
          {"outlineStale", false},
          {"revision", 0},
          {"updatedAt", 0},
          {"doi", "kept as sent"}};
}

// Every check of the document's shape, each answered with its own text, in
// the order the checks run; a sound document and the unchecked keys pass.
TEST(ParseProposal, RefusesEachBrokenRuleWithItsText) {
  // One change to the sound document and the outcome it must have. The change receives the whole
  // document by reference, so it can also replace it with something that is not an object.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* text;  // nullptr: passes
  };
  // Limits are tested in pairs, the last accepted value and the first refused one: 80 and 81
  // materials, ids of 199 and 200 bytes. Topic and id are counted in bytes, but a material's text
  // in characters: 200000 times "字" is 600000 bytes in UTF-8 and still passes. The 199-byte id
  // empties the requirements because r1 would otherwise point at the vanished m1; the 200-byte id
  // is refused before requirements are looked at. A remote that is null is refused, whereas a
  // missing one is fine.
  const std::vector<Case> cases = {
      {"sound", [](json&) {}, nullptr},
      {"not an object", [](json& d) { d = json::array(); }, "项目书结构无效"},
      {"version 2", [](json& d) { d["version"] = 2; }, "项目书结构无效"},
      {"version 1.0", [](json& d) { d["version"] = 1.0; }, "项目书结构无效"},
      {"topic 4000 bytes", [](json& d) { d["topic"] = std::string(4000, 'a'); }, nullptr},
      {"topic 4001 bytes", [](json& d) { d["topic"] = std::string(4001, 'a'); }, "项目书结构无效"},
      {"80 materials",
       [](json& d) {
         // Starts from an empty list so that the loop alone decides the count. The ids m0 to m79
         // are distinct, which keeps the repeated-id rule out of the way.
         d["materials"] = json::array();
         for (int i = 0; i < 80; ++i) d["materials"].push_back(material("m" + std::to_string(i)));
         d["requirements"] = json::array();
       },
       nullptr},
      {"81 materials",
       [](json& d) {
         d["materials"] = json::array();
         // The ids are distinct here as well, so the count of 81 is the only thing left to refuse.
         for (int i = 0; i < 81; ++i) d["materials"].push_back(material("m" + std::to_string(i)));
       },
       "项目书结构无效"},
      {"outline missing", [](json& d) { d.erase("outline"); }, "项目书结构无效"},
      {"title missing", [](json& d) { d.erase("title"); }, "项目书字段缺失"},
      {"outlineStale missing", [](json& d) { d.erase("outlineStale"); }, "项目书字段缺失"},
      {"material no object", [](json& d) { d["materials"][0] = "m1"; }, "材料编号无效"},
      {"id 199 bytes", [](json& d) { d["materials"][0]["id"] = std::string(199, 'i'); d["requirements"] = json::array(); }, nullptr},
      {"id 200 bytes", [](json& d) { d["materials"][0]["id"] = std::string(200, 'i'); }, "材料编号无效"},
      {"id empty", [](json& d) { d["materials"][0]["id"] = ""; }, "材料编号无效"},
      {"id repeated", [](json& d) { d["materials"].push_back(material("m1")); }, "材料编号重复"},
      {"digest missing", [](json& d) { d["materials"][0].erase("digest"); }, "材料字段缺失"},
      {"collectedAt a number", [](json& d) { d["materials"][0]["collectedAt"] = 1; }, "材料字段缺失"},
      {"pageCount 0", [](json& d) { d["materials"][0]["pageCount"] = 0; d["materials"][0]["ocrPages"] = json::array(); }, "PDF 页数无效"},
      {"pageCount 301", [](json& d) { d["materials"][0]["pageCount"] = 301; d["materials"][0]["ocrPages"] = json::array(); }, "PDF 页数无效"},
      {"pageCount without ocrPages", [](json& d) { d["materials"][0]["pageCount"] = 3; }, "缺少 PDF 页码"},
      {"ocrPages beyond pageCount", [](json& d) { d["materials"][0]["pageCount"] = 3; d["materials"][0]["ocrPages"] = {1, 4}; }, "PDF 来源页码无效"},
      {"more ocrPages than pages", [](json& d) { d["materials"][0]["pageCount"] = 1; d["materials"][0]["ocrPages"] = {1, 1}; }, "PDF 来源页码无效"},
      {"ocrPages within", [](json& d) { d["materials"][0]["pageCount"] = 3; d["materials"][0]["ocrPages"] = {1, 3}; }, nullptr},
      {"remote null", [](json& d) { d["materials"][0]["remote"] = nullptr; }, "服务器材料来源无效"},
      {"remote empty path", [](json& d) { d["materials"][0]["remote"] = {{"server", "s"}, {"serverId", "i"}, {"path", ""}}; }, "服务器材料来源无效"},
      {"remote sound", [](json& d) { d["materials"][0]["remote"] = {{"server", "s"}, {"serverId", "i"}, {"path", "/r.csv"}}; }, nullptr},
      {"text 200000 characters", [](json& d) { std::string t; for (int i = 0; i < 200000; ++i) t += "字"; d["materials"][0]["text"] = t; }, nullptr},
      {"text 200001 characters", [](json& d) { std::string t; for (int i = 0; i < 200001; ++i) t += "字"; d["materials"][0]["text"] = t; }, "材料内容无效"},
      {"role unknown", [](json& d) { d["materials"][0]["role"] = "other"; }, "材料内容无效"},
      {"51 links", [](json& d) { d["materials"][0]["links"] = json::array(); for (int i = 0; i < 51; ++i) d["materials"][0]["links"].push_back({{"title", ""}, {"sameHost", true}, {"url", "https://a.org/"}}); }, "材料内容无效"},
      {"ftp link", [](json& d) { d["materials"][0]["links"] = {{{"title", ""}, {"sameHost", false}, {"url", "ftp://a.org/x"}}}; }, "材料链接无效"},
      {"bare word link", [](json& d) { d["materials"][0]["links"] = {{{"title", ""}, {"sameHost", false}, {"url", "notice"}}}; }, "材料链接无效"},
      {"javascript link", [](json& d) { d["materials"][0]["links"] = {{{"title", ""}, {"sameHost", false}, {"url", "javascript:alert(1)"}}}; }, "材料链接无效"},
      {"http link", [](json& d) { d["materials"][0]["links"] = {{{"title", "a"}, {"sameHost", true}, {"url", "http://a.org/x"}}}; }, nullptr},
      {"requirement of no material", [](json& d) { d["requirements"][0]["materialId"] = "m9"; }, "申报依据来源无效"},
      {"requirement unconfirmed flag", [](json& d) { d["requirements"][0].erase("confirmed"); }, "申报依据来源无效"},
      {"section without evidenceIds", [](json& d) { d["outline"][0].erase("evidenceIds"); }, "大纲结构无效"},
      {"over 8,000,000 bytes", [](json& d) { d["pad"] = std::string(8'000'000, 'p'); }, "项目书材料过多，请减少材料"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case; a shared document would carry one case's damage into the next.
    json d = document();
    c.change(d);
    if (c.text == nullptr) {
      // Succeeds() prints the error text on a mismatch, which together with the trace name shows
      // which rule refused a document meant to pass.
      EXPECT_THAT(parse_proposal(d), Succeeds());
    } else {
      EXPECT_THAT(parse_proposal(d), FailsWith(::testing::Eq(c.text)));
    }
  }
}

// A document that cannot be written as JSON (bytes that are not UTF-8) is
// refused with the format text, not taken for a valid one.
TEST(ParseProposal, UnwritableDocumentIsAFormatError) {
  json d = document();
  // The bytes ff and fe occur nowhere in UTF-8, and the JSON library's dump() throws on them by
  // default. The key note is not checked itself, so the refusal comes from writing the document
  // out, not from a rule about a field.
  d["note"] = std::string("\xff\xfe");
  EXPECT_THAT(parse_proposal(d), FailsWith(::testing::Eq("项目书格式错误")));
}

// Gives a store test its own account and project folders and shortens the calls to the store. The
// user is user-1 unless a test passes a callback of its own.
class ProposalStoreTest : public ::testing::Test {
 protected:
  // Only the two outer folders are made. The proposal-drafts folder is left to
  // proposal_drafts_dir, so a test can tell whether a refused call created it.
  void SetUp() override {
    fs::create_directories(root_ / "account");
    fs::create_directories(root_ / "project");
  }
  fs::path account() const { return root_ / "account"; }
  fs::path project() const { return root_ / "project"; }
  // Asks the store for the folder on every call, which makes it the first time and finds the same
  // one later. The check is an EXPECT because an ASSERT cannot be used in a function that returns
  // a value; after a failure the path is empty and the test runs on.
  fs::path folder() {
    auto made = proposal_drafts_dir(account(), project().string(), "user-1");
    EXPECT_THAT(made, Succeeds());
    return made.value_or(fs::path());
  }
  // Saves as user-1 with the fixture's callback. The expected revision is 0 for a folder without a
  // document, otherwise the revision stored last.
  base::Result<json> save(std::uint64_t expected, json doc) {
    return save_proposal(folder(), expected, std::move(doc), signed_in_, "user-1");
  }
  // Lists by the start of the file name, in no fixed order. An empty prefix matches everything in
  // the folder, which is how a test counts all the files.
  std::vector<fs::path> files_named(std::string_view prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder())) {
      if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
  }

  zelqa::testing::TempDir root_;
  std::string user_ = "user-1";
  // Reads user_ at the time of the call through this, not a copy taken at construction, so a later
  // change of user_ would be seen by the next question.
  SignedInUser signed_in_ = [this]() -> base::Result<std::string> { return user_; };
};

// The document folder's key is the SHA-256 of the user id, a line feed and
// the project's canonical path: a link to the project is the same project, a
// different user another folder.
TEST_F(ProposalStoreTest, FolderKeyFollowsUserAndCanonicalPath) {
  // The expected path is made canonical as well, because the temporary directory may itself lie
  // behind a link. With it the folder is proposal-drafts followed by the 64 hex digits of the
  // hash.
  const std::string canonical = fs::canonical(project()).string();
  const fs::path expected =
      account() / "proposal-drafts" / base::sha256_hex("user-1\n" + canonical);
  EXPECT_THAT(proposal_drafts_dir(account(), project().string(), "user-1"), HoldsValue(expected));
  fs::create_directory_symlink(project(), root_ / "project-link");
  EXPECT_THAT(proposal_drafts_dir(account(), (root_ / "project-link").string(), "user-1"),
              HoldsValue(expected));
  // The path with ".." names the same directory in other words; hashing the text as given would
  // have produced a second, empty folder for one project.
  EXPECT_THAT(proposal_drafts_dir(account(), (root_ / "project" / ".." / "project").string(), "user-1"),
              HoldsValue(expected));
  EXPECT_THAT(proposal_drafts_dir(account(), project().string(), "user-2"),
              HoldsValue(::testing::Ne(expected)));
  EXPECT_TRUE(fs::is_empty(expected)) << "the folder exists from the first action on, empty";
}

// What the project path must be before any folder is made.
TEST_F(ProposalStoreTest, ProjectPathChecks) {
  // The file exists and is an absolute path, so it gets past the first two checks and fails only
  // for not being a folder.
  testing::write_text(root_ / "file.txt", "x");
  struct Case {
    // The three rows follow the order of the checks: a relative path is refused as incomplete, an
    // absolute one is then looked up, and what is found must be a directory.
    std::string project;
    const char* text;
  } const cases[] = {
      {"project", "请选择完整的本机文件或文件夹路径"},
      {(root_ / "missing").string(), "所选路径不存在或无法访问"},
      {(root_ / "file.txt").string(), "请选择项目文件夹"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    EXPECT_THAT(proposal_drafts_dir(account(), c.project, "user-1"), FailsWith(::testing::Eq(c.text)));
  }
  EXPECT_FALSE(fs::exists(account() / "proposal-drafts"));
}

// Saves run 1, 2, 3…: a save from a stale revision is refused and changes
// nothing; each save keeps the version it replaced, whole, as a backup.
TEST_F(ProposalStoreTest, SavesCountRevisionsRefuseStaleOnesAndKeepBackups) {
  // An empty folder reads as null, a success and not an error, so callers can tell "never saved"
  // from "cannot be read".
  EXPECT_THAT(read_proposal(folder()), HoldsValue(json(nullptr)));
  json first = document();
  first["topic"] = "第一版";
  auto saved = save(0, first);
  ASSERT_THAT(saved, Succeeds());
  EXPECT_EQ((*saved)["revision"], 1);
  // The document was sent with updatedAt 0, so a value above this bound shows that the save put in
  // its own time and did not keep the sender's.
  EXPECT_GT((*saved)["updatedAt"].get<std::int64_t>(), 1'700'000'000);
  EXPECT_EQ((*saved)["doi"], "kept as sent");
  EXPECT_TRUE(files_named("revision-").empty()) << "nothing was stored before the first save";

  json second = document();
  second["topic"] = "第二版";
  // The store is at revision 1 and this save claims to start from 0, so it is refused; the read
  // that follows must still give the first version.
  EXPECT_THAT(save(0, second), FailsWith(::testing::Eq(std::string(kProposalStaleText))));
  EXPECT_THAT(read_proposal(folder()), HoldsValue(::testing::Eq(*saved)));

  // The expected revision 1 matches, so the save goes through as 2. The document itself still says
  // revision 0: the new number comes from the stored revision, not from what the sender wrote.
  ASSERT_THAT(save(1, second), HoldsValue(HasMember("revision", 2)));
  const auto backups = files_named("revision-1-");
  ASSERT_EQ(backups.size(), 1u);
  // The backup is named after the revision it holds, not the one that replaced it, and equals the
  // first save's answer including its revision and time.
  EXPECT_EQ(json::parse(testing::read_text(backups[0])), *saved);
  // dump() without an indent writes no spaces, and the JSON type keeps object keys sorted, so
  // comparing the texts fixes the file's layout and not just its content.
  EXPECT_EQ(testing::read_text(folder() / "draft.json"),
            (*read_proposal(folder())).dump())
      << "stored as compact JSON, keys in byte order";
  // The two files are draft.json and the backup of revision 1; a leftover temporary file would
  // make three.
  EXPECT_TRUE(files_named("").size() == 2u) << "no temporary file is left behind a save";
  EXPECT_THAT(save(1, second), FailsWith(::testing::Eq(std::string(kProposalStaleText))));
  EXPECT_THAT(save(3, second), FailsWith(::testing::Eq(std::string(kProposalStaleText))))
      << "a revision ahead of the stored one is as stale as one behind it";
}

// At the largest revision a save is refused rather than wrapping to 0.
TEST_F(ProposalStoreTest, RevisionAtTheLargestValueOverflows) {
  json stored = document();
  // Written straight into the file, since no test could reach 18446744073709551615 by saving. The
  // save passes the same number as expected, so it gets past the stale check and stops at the
  // addition, where one more would be 0.
  stored["revision"] = std::numeric_limits<std::uint64_t>::max();
  testing::write_text(folder() / "draft.json", stored.dump());
  EXPECT_THAT(save(std::numeric_limits<std::uint64_t>::max(), document()),
              FailsWith(::testing::Eq(std::string(kProposalRevisionOverflowText))));
  EXPECT_EQ(json::parse(testing::read_text(folder() / "draft.json")), stored);
}

// A stored document that cannot be read stays as it is and blocks loads and
// saves with its own text.
TEST_F(ProposalStoreTest, UnreadableStoredDocumentIsKeptAndReported) {
  json exact = document();
  exact["pad"] = "";
  // Measures the document with an empty pad. Each 'p' then adds exactly one byte, as it needs no
  // escaping, so a pad of the limit minus this size lands on the limit.
  const std::size_t frame = exact.dump().size();
  exact["pad"] = std::string(kProposalMaxBytes - frame, 'p');
  ASSERT_EQ(exact.dump().size(), kProposalMaxBytes);
  // The row one byte over only adds a space, which is still valid JSON, so size alone refuses it.
  // The repeated key is text that an ordinary parse would accept, and the last row is good JSON
  // that fails the document rules, hence a different text.
  struct Case {
    const char* name;
    std::string content;
    const char* text;
  } const cases[] = {
      {"exactly the limit", exact.dump(), nullptr},
      {"one byte more", exact.dump() + " ", "项目书记录过大"},
      {"not JSON", "{\"version\":", "项目书记录损坏，原文件已保留"},
      {"repeated key", R"({"version":1,"version":1})", "项目书记录损坏，原文件已保留"},
      {"invalid document", R"({"version":2})", "项目书结构无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(folder() / "draft.json", c.content);
    if (c.text == nullptr) {
      EXPECT_THAT(read_proposal(folder()), Succeeds());
      continue;
    }
    EXPECT_THAT(read_proposal(folder()), FailsWith(::testing::Eq(c.text)));
    // The save reports the reading error and not a stale revision, so the stored document is read
    // before revisions are compared. The file must then hold the same bytes as before.
    EXPECT_THAT(save(0, document()), FailsWith(::testing::Eq(c.text)));
    EXPECT_EQ(testing::read_text(folder() / "draft.json"), c.content);
  }
}

// A link anywhere on the road to the document is refused: the account
// folder, the drafts folder, draft.json itself.
TEST_F(ProposalStoreTest, LinksAreRefused) {
  const fs::path real = folder();
  // The target is a valid document, so only the link can be the reason for the refusal. It is
  // compared again after the save, which must not have written through the link.
  testing::write_text(root_ / "elsewhere.json", document().dump());
  fs::create_symlink(root_ / "elsewhere.json", real / "draft.json");
  EXPECT_THAT(read_proposal(real), FailsWith(::testing::Eq(std::string(kProposalDirLinkText))));
  EXPECT_THAT(save(0, document()), FailsWith(::testing::Eq(std::string(kProposalDirLinkText))));
  EXPECT_EQ(testing::read_text(root_ / "elsewhere.json"), document().dump());

  fs::create_directories(root_ / "other-drafts");
  fs::create_directories(root_ / "account2");
  // Here the link is one level higher: the account folder is real but its proposal-drafts leads
  // elsewhere. A project may be reached through a link, the storage folders may not.
  fs::create_directory_symlink(root_ / "other-drafts", root_ / "account2" / "proposal-drafts");
  EXPECT_THAT(proposal_drafts_dir(root_ / "account2", project().string(), "user-1"),
              FailsWith(::testing::Eq(std::string(kProposalDirLinkText))));

  fs::create_directory_symlink(account(), root_ / "account-link");
  EXPECT_THAT(proposal_drafts_dir(root_ / "account-link", project().string(), "user-1"),
              FailsWith(::testing::Eq(std::string(kProposalDirLinkText))));
  // A folder that is missing gets its own text, so it is not mistaken for a link.
  EXPECT_THAT(proposal_dir_check(root_ / "missing"),
              FailsWith(::testing::Eq(std::string(kProposalDirUnreadableText))));
}

// Another account signed in while the save wrote: the old document stays and
// the written temporary file is left, not renamed over it.
TEST_F(ProposalStoreTest, AccountChangeDuringSaveKeepsTheOldDocument) {
  ASSERT_THAT(save(0, document()), Succeeds());
  const std::string before = testing::read_text(folder() / "draft.json");
  int asked = 0;
  // Answers user-1 to the first question and user-2 from the second on, so the save begins under
  // the right account and meets the change at its later check.
  const SignedInUser switching = [&]() -> base::Result<std::string> {
    return ++asked == 1 ? std::string("user-1") : std::string("user-2");
  };
  // Expects revision 1, which is what is stored; otherwise the stale check could refuse the save
  // before the account is asked again.
  EXPECT_THAT(save_proposal(folder(), 1, document(), switching, "user-1"),
              FailsWith(::testing::Eq(std::string(kProposalAccountChangedText))));
  EXPECT_EQ(testing::read_text(folder() / "draft.json"), before);
  // No backup either: the old version is still the current one, so nothing was replaced.
  EXPECT_EQ(files_named("revision-").size(), 0u);
  // A failed answer is passed on with its own text and is not reported as a changed account.
  const SignedInUser signed_out = []() -> base::Result<std::string> {
    return base::fail("UNAUTHORIZED: 请登录");
  };
  EXPECT_THAT(save_proposal(folder(), 1, document(), signed_out, "user-1"),
              FailsWith(::testing::Eq("UNAUTHORIZED: 请登录")));
}

}  // namespace
}  // namespace zelqa::research
