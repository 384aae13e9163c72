/*
 * Checks that folder lists and two small answers have one fixed written form, and that malformed
 * lists are refused. The first test sends a row's text through folders_from_text and, if the row
 * should read, through folders_to_text, then compares the whole result. Several inputs share one
 * expected text, which shows both the defaults and the single output form. The second test builds
 * records directly and compares their compact JSON.
 */
#include "records/knowledge_folder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::records {
namespace {

using ::zelqa::testing::HoldsValue;

// How "folders.json" reads and is written back: optional keys missing or
// null, unknown keys dropped, the array form with or without its last three
// values, `files` sorted by name; a missing required key, `files` null, a
// repeated key, a negative or fractional count or a wrong type refuses the
// whole file.
TEST(KnowledgeFolderRecords, FoldersFileTable) {
  // Shared by four rows: absent lastSyncAt and error come out as null and absent files as {}, so
  // the entry has all seven keys. No newline follows the last bracket.
  const std::string written_plain =
      "[\n  {\n    \"datasetId\": \"d1\",\n    \"path\": \"/home/lin/论文\",\n    \"enabled\": true,\n"
      "    \"fileCount\": 0,\n    \"lastSyncAt\": null,\n    \"error\": null,\n    \"files\": {}\n  }\n]";
  // One row gives b/c.doc before a.pdf, so this text fails to match if the input order is kept.
  const std::string written_synced =
      "[\n  {\n    \"datasetId\": \"d1\",\n    \"path\": \"/p\",\n    \"enabled\": false,\n"
      "    \"fileCount\": 2,\n    \"lastSyncAt\": \"1700000000\",\n    \"error\": \"文件夹不存在\",\n"
      "    \"files\": {\n      \"a.pdf\": \"3:5\",\n      \"b/c.doc\": \"1:2\"\n    }\n  }\n]";
  // Has no braces, so a row can append members before closing the object; appending a second path
  // gives the repeated key.
  const std::string plain = R"("datasetId":"d1","path":"/home/lin/论文","enabled":true,"fileCount":0)";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> written;  // none: the file does not read
  };
  // A count must be written as an integer: 1.0 is refused although its value is whole. In the
  // array form four values are enough and three are refused.
  const std::vector<Case> cases = {
      {"empty list", "[]", "[]"},
      {"never synced, optional keys missing", "[{" + plain + "}]", written_plain},
      {"optional keys null", "[{" + plain + R"(,"lastSyncAt":null,"error":null}])", written_plain},
      {"unknown keys dropped", "[{" + plain + R"(,"colour":"red","nested":{"x":1}}])", written_plain},
      {"synced, files sorted by name",
       R"([{"datasetId":"d1","path":"/p","enabled":false,"fileCount":2,"lastSyncAt":"1700000000",)"
       R"("error":"文件夹不存在","files":{"b/c.doc":"1:2","a.pdf":"3:5"}}])",
       written_synced},
      {"array form, four values", R"([["d1","/home/lin/论文",true,0]])", written_plain},
      {"array form, all values", R"([["d1","/p",false,2,"1700000000","文件夹不存在",{"a.pdf":"3:5","b/c.doc":"1:2"}]])",
       written_synced},
      {"fileCount missing", R"([{"datasetId":"d1","path":"/p","enabled":true}])", std::nullopt},
      {"datasetId missing", R"([{"path":"/p","enabled":true,"fileCount":0}])", std::nullopt},
      {"files null", "[{" + plain + R"(,"files":null}])", std::nullopt},
      {"files value not text", "[{" + plain + R"(,"files":{"a.pdf":3}}])", std::nullopt},
      {"key given twice", "[{" + plain + R"(,"path":"/q"}])", std::nullopt},
      {"negative count", R"([{"datasetId":"d1","path":"/p","enabled":true,"fileCount":-1}])", std::nullopt},
      {"fractional count", R"([{"datasetId":"d1","path":"/p","enabled":true,"fileCount":1.0}])", std::nullopt},
      {"enabled as text", R"([{"datasetId":"d1","path":"/p","enabled":"true","fileCount":0}])", std::nullopt},
      {"array form, three values", R"([["d1","/p",true]])", std::nullopt},
      {"not a list", "{}", std::nullopt},
      {"trailing text", "[] x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = folders_from_text(c.text);
    // Fatal, because the lines below dereference both sides: past this check, read and written are
    // either both set or both empty.
    ASSERT_EQ(read.has_value(), c.written.has_value()) << (read ? "" : read.error().message);
    if (!read) continue;
    EXPECT_THAT(folders_to_text(*read), HoldsValue(*c.written));
  }
}

// The answers are compact with their keys in record order; `masked` stands
// only beside a configured key.
TEST(KnowledgeFolderRecords, AnswersKeepTheirOrder) {
  EXPECT_EQ(sync_result_to_json({.uploaded = 3, .skipped = 2, .failed = 1}).dump(),
            R"({"uploaded":3,"skipped":2,"failed":1})");
  // Without a key the masked member is left out, not written as null.
  EXPECT_EQ(credential_state_to_json({.configured = false, .masked = std::nullopt}).dump(), R"({"configured":false})");
  EXPECT_EQ(credential_state_to_json({.configured = true, .masked = "ragfl••••abcd"}).dump(),
            R"({"configured":true,"masked":"ragfl••••abcd"})");
  const Folder folder{.dataset_id = "d", .path = "/p", .enabled = true, .file_count = 1,
                      .last_sync_at = "5", .error = std::nullopt, .files = {{"x.pdf", "1:1"}}};
  // The unset error is written as null, unlike masked above.
  EXPECT_EQ(folders_to_json(std::vector{folder}).dump(),
            R"([{"datasetId":"d","path":"/p","enabled":true,"fileCount":1,"lastSyncAt":"5","error":null,"files":{"x.pdf":"1:1"}}])");
}

}  // namespace
}  // namespace zelqa::records
