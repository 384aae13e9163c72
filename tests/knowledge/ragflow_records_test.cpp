#include "knowledge/ragflow_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "knowledge/ragflow_client.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

// The API base: white space and trailing slashes go, "/api/v1" is added
// once; only lower-case "http://" and "https://" are taken.
TEST(RagflowBaseUrl, Table) {
  struct Case {
    std::string address;
    std::string expected;  // the base, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"  http://127.0.0.1:9380//  ", "http://127.0.0.1:9380/api/v1", true},
      {"http://127.0.0.1:9380/api/v1/", "http://127.0.0.1:9380/api/v1", true},
      {"\u3000https://rag.example/base\u00a0", "https://rag.example/base/api/v1", true},
      {"HTTP://127.0.0.1:9380", std::string(kRagflowSchemeText), false},
      {"ftp://127.0.0.1", std::string(kRagflowSchemeText), false},
      {"127.0.0.1:9380", std::string(kRagflowSchemeText), false},
      {"///", std::string(kRagflowNoAddressText), false},
      {" \t", std::string(kRagflowNoAddressText), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.ok) {
      EXPECT_THAT(ragflow_base_url(c.address), HoldsValue(c.expected));
    } else {
      EXPECT_THAT(ragflow_base_url(c.address), FailsWith(c.expected));
    }
  }
}

// Accepted kinds go by the extension alone, in any case; other kinds, no
// extension and an extension that is not UTF-8 are refused.
TEST(KnowledgeFileKind, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/report.pdf", true},   {"/a/REPORT.PDF", true},  {"notes.Docx", true},   {"old.doc", true},
      {"/a/report.txt", false},  {"/a/pdf", false},        {"/a/.pdf", false},     {"/a/x.pdf.zip", false},
      {"/a/x.p\xff" "df", false}, {"/a/x.", false},        {"/a/dir.pdf/x", false},
  };
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(knowledge_file_kind(path), accepted);
  }
}

// A dataset id must be one plain name: what could leave a folder or change a
// request path is refused, and a path segment is percent-encoded.
TEST(DatasetIds, PlainIdsAndEncodedSegments) {
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", "a\nb", std::string("a\0b", 3), "a\x7f"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(is_plain_dataset_id(id));
  }
  for (const std::string id : {"3f2a9c", "a..b", "数据集", "x y?"}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_plain_dataset_id(id));
  }
  EXPECT_EQ(encode_path_segment("x y?#%/.~_-Az9"), "x%20y%3F%23%25%2F.~_-Az9");
  EXPECT_EQ(encode_path_segment("数"), "%E6%95%B0");
}

// A key shows its first 5 and last 4 bytes only when they leave at least as
// much hidden; a multi-byte character is never cut.
TEST(RagflowKeyMask, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "••••"},
      {"abcdefgh", "••••"},
      {"abcdefghi", "••••"},  // 5 + 4 would show it whole
      {"abcdefghijklmnopq", "••••"},
      {"ragflow-0123456789", "ragfl••••6789"},
      {"ragflow-abcdefghijkl", "ragfl••••ijkl"},
      {"abcd数据集合成文本xyz", "abcd••••xyz"},
  };
  for (const auto& [key, masked] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(mask_api_key(key), masked);
  }
}

// The dataset record: counts only from non-negative integers, the other
// members as they stand and null when missing, keys in ascending order.
TEST(RagflowRecords, DatasetRecord) {
  EXPECT_EQ(ragflow_dataset_record(json{{"document_count", 5}, {"chunk_count", 2.0}, {"id", "d"}}).dump(),
            R"({"chunkCount":0,"createdAt":null,"description":null,"documentCount":5,"id":"d","name":null,"updatedAt":null})");
  const json full{{"chunk_count", 7},   {"document_count", -1},      {"create_date", "Mon, 01 Jan"},
                  {"description", nullptr}, {"id", 42}, {"name", "论文"}, {"update_date", json{{"x", 1}}}};
  EXPECT_EQ(ragflow_dataset_record(full),
            (json{{"chunkCount", 7}, {"createdAt", "Mon, 01 Jan"}, {"description", nullptr}, {"documentCount", 0},
                  {"id", 42}, {"name", "论文"}, {"updatedAt", json{{"x", 1}}}}));
  EXPECT_EQ(ragflow_dataset_record(json("not an object"))["documentCount"], 0);
}

// The status from "run" (any case, any JSON value) and "progress".
TEST(RagflowRecords, DocumentStatusTable) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"run", "RUNNING"}, {"progress", 0.4}}, "parsing"},
      {{{"run", "RUNNING"}, {"progress", 1}}, "ready"},
      {{{"run", "FAIL"}}, "failed"},
      {{{"run", 4}}, "failed"},
      {{{"run", "3"}}, "ready"},
      {{{"run", "Done"}}, "ready"},
      {{{"run", 1}}, "parsing"},
      {{{"run", "UNSTART"}}, "waiting"},
      {{{"run", "CANCEL"}}, "waiting"},
      {{{"progress", 0}}, "waiting"},
      {{{"run", nullptr}}, "waiting"},
      {{{"run", "fail"}, {"progress", "1"}}, "failed"},
  };
  for (const auto& [element, status] : cases) {
    SCOPED_TRACE(element.dump());
    EXPECT_EQ(document_status(element), status);
  }
}

// A document's local copy is its name's last part under the dataset's folder,
// given only while it exists; a name or id that would leave the folder
// points nowhere.
TEST(RagflowRecords, DocumentLocalPath) {
  const testing::TempDir account;
  const auto folder = account / "knowledge" / "originals" / "ds1";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "paper.pdf") << "x";
  std::ofstream(account / "knowledge" / "originals" / "secret.pdf") << "x";

  const json doc{{"name", "uploads\\2024/paper.pdf"}, {"size", 10}, {"token_count", 3}, {"progress", 1}};
  const json record = ragflow_document_record(doc, account.path(), "ds1");
  EXPECT_EQ(record["localPath"], (folder / "paper.pdf").string());
  EXPECT_EQ(record["name"], "uploads\\2024/paper.pdf");
  EXPECT_EQ(record["datasetId"], "ds1");
  EXPECT_EQ(record["sizeBytes"], 10);
  EXPECT_EQ(record["tokenCount"], 3);
  EXPECT_EQ(record["progress"], 1.0);
  EXPECT_EQ(record["status"], "ready");

  std::filesystem::remove(folder / "paper.pdf");
  EXPECT_EQ(ragflow_document_record(doc, account.path(), "ds1")["localPath"], nullptr);

  // A hostile name or dataset id never reaches a file outside the folder.
  for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
           {"../secret.pdf", "ds1"}, {"..", "ds1"}, {"a/..", "ds1"}, {"secret.pdf", ".."}, {"paper.pdf", "../ds1"}}) {
    SCOPED_TRACE(name + " in " + id);
    EXPECT_EQ(ragflow_document_record(json{{"name", name}}, account.path(), id)["localPath"], nullptr);
  }
  const json nameless = ragflow_document_record(json{{"id", "x"}}, account.path(), "ds1");
  EXPECT_EQ(nameless["name"], "");
  EXPECT_EQ(nameless["localPath"], nullptr);
}

// A chunk: each fallback applies only to a missing member (null stops it);
// the page is the first position's first number plus one.
TEST(RagflowRecords, ChunkRecordTable) {
  EXPECT_EQ(ragflow_chunk(json{{"content_with_weight", "w"},
                               {"kb_id", "k"},
                               {"docnm_kwd", "n.pdf"},
                               {"positions", json::array({json::array({0, 10, 20})})},
                               {"similarity", 1}}),
            (json{{"content", "w"}, {"datasetId", "k"}, {"documentId", nullptr}, {"documentName", "n.pdf"},
                  {"id", nullptr}, {"page", 1}, {"similarity", 1.0}}));
  const json stop{{"content", nullptr}, {"content_with_weight", "w"}, {"dataset_id", nullptr}, {"kb_id", "k"},
                  {"document_name", nullptr}, {"document_keyword", "kw"}};
  EXPECT_EQ(ragflow_chunk(stop)["content"], nullptr);
  EXPECT_EQ(ragflow_chunk(stop)["datasetId"], nullptr);
  EXPECT_EQ(ragflow_chunk(stop)["documentName"], nullptr);
  EXPECT_EQ(ragflow_chunk(json{{"document_keyword", "kw"}, {"docnm_kwd", "d"}})["documentName"], "kw");

  const std::vector<std::pair<json, json>> pages = {
      {json::array({json::array({4})}), 5},     {json::array({json::array({-1})}), nullptr},
      {json::array({json::array({1.5})}), nullptr}, {json::array({json::array()}), nullptr},
      {json::array(), nullptr},                  {json("3"), nullptr},
  };
  for (const auto& [positions, page] : pages) {
    SCOPED_TRACE(positions.dump());
    EXPECT_EQ(ragflow_chunk(json{{"positions", positions}})["page"], page);
  }
  EXPECT_EQ(ragflow_chunk(json{{"similarity", "0.9"}})["similarity"], 0.0);
}

}  // namespace
}  // namespace zelqa::knowledge
