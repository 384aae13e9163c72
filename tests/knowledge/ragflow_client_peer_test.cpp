#include "knowledge/ragflow_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.h"
#include "os/memory_credential_store.h"
#include "peers/ragflow_peer.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using peers::RagflowPeer;
using peers::RagflowReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

constexpr std::string_view kKey = "ragflow-Test0123456789abcdef";

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class RagflowClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RagflowPeer::start(std::string(kKey));
    ASSERT_TRUE(started) << started.error().message;
    peer = std::move(*started);
    ASSERT_TRUE(keys.write(kRagflowKeyService, kRagflowKeyUser, kKey));
    server = RagflowServer{.address = peer->address() + "/", .keys = &keys};
  }

  std::string url_path(std::string_view route) const { return "/api/v1" + std::string(route); }

  testing::TempDir account;
  std::unique_ptr<RagflowPeer> peer;
  os::MemoryCredentialStore keys;
  RagflowServer server;
};

// Each operation sends the request of its table, with the bearer key, and
// answers the records made from the reply in the server's order.
TEST_F(RagflowClientTest, RequestsAndAnswersFollowTheTables) {
  const std::string older = peer->add_dataset({{"id", "ds-old"}, {"name", "旧"}, {"document_count", 2}});
  const std::string newer = peer->add_dataset({{"id", "ds-new"}, {"name", "新"}, {"chunk_count", 9}});
  const auto datasets = ragflow_list_datasets(server);
  ASSERT_THAT(datasets, HoldsValue(::testing::SizeIs(2)));
  EXPECT_EQ((*datasets)[0]["id"], newer);
  EXPECT_EQ((*datasets)[0]["chunkCount"], 9);
  EXPECT_EQ((*datasets)[1]["id"], older);
  EXPECT_EQ((*datasets)[1]["documentCount"], 2);

  const auto created = ragflow_create_dataset(server, "  论文库 ", "\t说明 ");
  ASSERT_THAT(created, HoldsValue(::testing::_));
  EXPECT_EQ((*created)["name"], "论文库");
  EXPECT_EQ((*created)["description"], "说明");
  EXPECT_EQ((*created)["documentCount"], 0);
  EXPECT_EQ((*created)["chunkCount"], 0);
  const std::string created_id = (*created)["id"].get<std::string>();

  peer->add_document(created_id, {{"id", "doc1"}, {"name", "a.pdf"}, {"run", "RUNNING"}, {"progress", 0.5}});
  peer->add_document(created_id, {{"id", "doc2"}, {"name", "b.docx"}, {"run", "DONE"}});
  const auto documents = ragflow_list_documents(account.path(), server, created_id);
  ASSERT_THAT(documents, HoldsValue(::testing::SizeIs(2)));
  EXPECT_EQ((*documents)[0]["status"], "parsing");
  EXPECT_EQ((*documents)[0]["datasetId"], created_id);
  EXPECT_EQ((*documents)[1]["status"], "ready");

  peer->add_chunk(created_id, {{"id", "c1"}, {"content", "RNA 测序的质控"}, {"document_id", "doc1"},
                               {"dataset_id", created_id}, {"positions", json::array({json::array({2, 0})})}});
  peer->add_chunk(created_id, {{"id", "c2"}, {"content", "无关"}, {"document_id", "doc2"}});
  const auto chunks = ragflow_retrieval(server, {created_id}, "  质控\n");
  ASSERT_THAT(chunks, HoldsValue(::testing::SizeIs(1)));
  EXPECT_EQ((*chunks)[0]["id"], "c1");
  EXPECT_EQ((*chunks)[0]["page"], 3);

  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, url_path("/datasets?page=1&page_size=100&orderby=update_time&desc=true"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, url_path("/datasets"));
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].json(), (json{{"chunk_method", "general"}, {"description", "说明"}, {"name", "论文库"}}));
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target,
            url_path("/datasets/" + created_id + "/documents?page=1&page_size=100&orderby=create_time&desc=true"));
  EXPECT_EQ(requests[3].target, url_path("/retrieval"));
  EXPECT_EQ(requests[3].json(), (json{{"dataset_ids", {created_id}}, {"keyword", true}, {"page", 1}, {"page_size", 8},
                                      {"question", "质控"}, {"similarity_threshold", 0.2},
                                      {"vector_similarity_weight", 0.3}}));
}

// Every reply goes through one check: a status outside 2xx whatever the
// body, a body that is not JSON, an envelope without the integer code 0
// (its message, else the fixed text); a missing or odd list is empty.
TEST_F(RagflowClientTest, ReplyCheckTable) {
  const std::string route = url_path("/datasets");
  struct Case {
    std::string name;
    RagflowReply reply;
    ::testing::Matcher<const base::Result<json>&> expected;
  };
  const std::vector<Case> cases = {
      {"401 with a good body", RagflowReply::json(401, {{"code", 0}, {"data", json::array()}}),
       FailsWith("RAGFlow 请求失败：HTTP 401")},
      {"500", RagflowReply::text(500, "oops"), FailsWith("RAGFlow 请求失败：HTTP 500")},
      {"not JSON", RagflowReply::text(200, "<html>hi</html>"), FailsWith(StartsWith("RAGFlow 响应无效："))},
      {"code with message", RagflowReply::error(102, "数据集不存在"), FailsWith("数据集不存在")},
      {"empty message", RagflowReply::error(102, ""), FailsWith("")},
      {"message not text", RagflowReply::json(200, {{"code", 1}, {"message", 5}}), FailsWith("RAGFlow 返回错误")},
      {"code 0.0", RagflowReply::text(200, R"({"code":0.0,"data":[]})", "application/json"),
       FailsWith("RAGFlow 返回错误")},
      {"code as text", RagflowReply::json(200, {{"code", "0"}, {"data", json::array()}}), FailsWith("RAGFlow 返回错误")},
      {"not an object", RagflowReply::json(200, json::array({1})), FailsWith("RAGFlow 返回错误")},
      {"no data", RagflowReply::json(200, {{"code", 0}}), HoldsValue(json::array())},
      {"data not a list", RagflowReply::json(200, {{"code", 0}, {"data", {{"x", 1}}}}), HoldsValue(json::array())},
      {"redirect not followed",
       RagflowReply{.status = 302, .headers = {{"Location", peer->address() + "/api/v1/datasets"}}},
       FailsWith("RAGFlow 请求失败：HTTP 302")},
      {"dropped connection", RagflowReply{.drop = true}, FailsWith(Not(HasSubstr("RAGFlow")))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer->clear_requests();
    peer->script("GET", route, c.reply);
    EXPECT_THAT(ragflow_list_datasets(server), c.expected);
    EXPECT_EQ(peer->requests().size(), 1u);
  }
  // A created dataset from an envelope without data has null members.
  peer->script("POST", route, RagflowReply::json(200, {{"code", 0}}));
  EXPECT_THAT(ragflow_create_dataset(server, "x", ""),
              HoldsValue(json{{"chunkCount", 0}, {"description", nullptr}, {"documentCount", 0}, {"id", nullptr},
                              {"name", nullptr}}));
  // The server's own refusal of an empty name comes through.
  EXPECT_THAT(ragflow_create_dataset(server, "   ", ""), FailsWith("`name` is not empty!"));
  // An empty id list and an empty question still go out; the server decides.
  peer->clear_requests();
  EXPECT_THAT(ragflow_retrieval(server, {}, "  "), FailsWith("`dataset_ids` is required."));
  ASSERT_EQ(peer->requests().size(), 1u);
  EXPECT_EQ(peer->requests()[0].json()["dataset_ids"], json::array());
  EXPECT_EQ(peer->requests()[0].json()["question"], "");
  // The server's bearer check: a wrong key is its message.
  ASSERT_TRUE(keys.write(kRagflowKeyService, kRagflowKeyUser, "ragflow-wrong"));
  EXPECT_THAT(ragflow_list_datasets(server), FailsWith("Authentication error: API key is invalid!"));
}

// The address is checked before the key, the key before anything is sent;
// a store that cannot be reached says so.
TEST_F(RagflowClientTest, AddressThenKeyThenRequest) {
  ASSERT_TRUE(keys.remove(kRagflowKeyService, kRagflowKeyUser));
  EXPECT_THAT(ragflow_list_datasets({.address = "  ", .keys = &keys}), FailsWith(std::string(kRagflowNoAddressText)));
  EXPECT_THAT(ragflow_list_datasets({.address = "file:///etc", .keys = &keys}), FailsWith(std::string(kRagflowSchemeText)));
  EXPECT_THAT(ragflow_list_datasets(server), FailsWith(std::string(kRagflowNoKeyText)));
  keys.set_fail_reads("总线不可用");
  EXPECT_THAT(ragflow_list_datasets(server), FailsWith("系统安全存储不可用：总线不可用"));
  EXPECT_TRUE(peer->requests().empty());
}

// No proxy of the environment is used: with a dead proxy set, the request
// still reaches the server.
TEST_F(RagflowClientTest, UsesNoProxy) {
  const testing::ScopedEnv env{{"http_proxy", "http://127.0.0.1:9"}, {"HTTP_PROXY", "http://127.0.0.1:9"},
                               {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  EXPECT_THAT(ragflow_list_datasets(server), HoldsValue(json::array()));
  EXPECT_EQ(peer->requests().size(), 1u);
}

// An upload keeps a local copy first, sends it as the multipart part "file"
// and hands the document ids to parsing; wrong kinds, paths without a file
// name and unreadable files fail without a request.
TEST_F(RagflowClientTest, UploadCopiesSendsAndParses) {
  const std::string id = peer->add_dataset({{"id", "ds1"}, {"name", "n"}});
  const testing::TempDir source;
  write_file(source / "论文.pdf", "%PDF-1.4 one");
  write_file(source / "sub" / "Notes.DOCX", "PK docx");
  write_file(source / "notes.txt", "text");
  const std::vector<fs::path> files = {source / "论文.pdf", source / "notes.txt", source.path() / "sub" / "",
                                       source / "missing.pdf", source / "sub" / "Notes.DOCX"};
  const auto counts = ragflow_upload_files(account.path(), server, id, files);
  EXPECT_EQ(counts, (records::KnowledgeSyncResult{.uploaded = 2, .skipped = 0, .failed = 3}));

  const fs::path originals = account / "knowledge" / "originals" / "ds1";
  EXPECT_EQ(base::read_whole_file(originals / "论文.pdf").value_or(""), "%PDF-1.4 one");
  EXPECT_EQ(base::read_whole_file(originals / "Notes.DOCX").value_or(""), "PK docx");

  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, url_path("/datasets/ds1/documents"));
  EXPECT_THAT(requests[0].header("Content-Type").value_or(""), StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(requests[0].parts.size(), 1u);
  EXPECT_EQ(requests[0].parts[0].part_name, "file");
  EXPECT_EQ(requests[0].parts[0].file_name, "论文.pdf");
  EXPECT_EQ(requests[0].parts[0].content_type, "application/pdf");
  EXPECT_EQ(requests[0].parts[0].content, "%PDF-1.4 one");
  EXPECT_EQ(requests[1].target, url_path("/datasets/ds1/chunks"));
  const json docs = peer->documents("ds1");
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(requests[1].json(), (json{{"document_ids", {docs[1]["id"]}}}));
  EXPECT_EQ(requests[2].parts.at(0).content_type,
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(requests[3].json(), (json{{"document_ids", {docs[0]["id"]}}}));
  for (const json& doc : docs) EXPECT_EQ(doc["run"], "DONE");
}

// A reply naming no document sends no parse request and counts as uploaded;
// a failing parse request counts the file as failed; a file that already
// lies at its copy's place is sent as it is; an odd file name stays inside
// its part. With no key the copy is still made, and the file fails.
TEST_F(RagflowClientTest, UploadOutcomesTable) {
  peer->add_dataset({{"id", "ds1"}, {"name", "n"}});
  const testing::TempDir source;
  write_file(source / "a.pdf", "a");
  const std::vector<fs::path> one = {source / "a.pdf"};

  peer->script("POST", url_path("/datasets/ds1/documents"), RagflowReply::json(200, {{"code", 0}, {"data", json::array()}}));
  EXPECT_EQ(ragflow_upload_files(account.path(), server, "ds1", one).uploaded, 1u);
  EXPECT_EQ(peer->requests().size(), 1u);

  peer->clear_requests();
  peer->script("POST", url_path("/datasets/ds1/chunks"), RagflowReply::error(102, "parse refused"));
  EXPECT_EQ(ragflow_upload_files(account.path(), server, "ds1", one).failed, 1u);
  EXPECT_EQ(peer->requests().size(), 2u);

  peer->clear_requests();
  const fs::path copy = account / "knowledge" / "originals" / "ds1" / "a.pdf";
  const auto before = fs::last_write_time(copy);
  EXPECT_EQ(ragflow_upload_files(account.path(), server, "ds1", std::vector{copy}).uploaded, 1u);
  EXPECT_EQ(peer->requests().at(0).parts.at(0).content, "a");
  EXPECT_EQ(fs::last_write_time(copy), before);

  // A quote or line break in a file name cannot end the part's header.
  peer->clear_requests();
  write_file(source / "say \"hi\"\r\nX-Evil: 1.pdf", "q");
  EXPECT_EQ(ragflow_upload_files(account.path(), server, "ds1", std::vector{source / "say \"hi\"\r\nX-Evil: 1.pdf"}).uploaded,
            1u);
  ASSERT_EQ(peer->requests().at(0).parts.size(), 1u);
  EXPECT_EQ(peer->requests()[0].parts[0].file_name, "say %22hi%22%0D%0AX-Evil: 1.pdf");
  EXPECT_EQ(peer->requests()[0].parts[0].content, "q");

  peer->clear_requests();
  write_file(source / "b.doc", "b");
  ASSERT_TRUE(keys.remove(kRagflowKeyService, kRagflowKeyUser));
  EXPECT_EQ(ragflow_upload_files(account.path(), server, "ds1", std::vector{source / "b.doc"}).failed, 1u);
  EXPECT_EQ(base::read_whole_file(account / "knowledge" / "originals" / "ds1" / "b.doc").value_or(""), "b");
  EXPECT_TRUE(peer->requests().empty());
}

// A dataset id that could leave "knowledge/originals" or change a request's
// path is refused before any folder or request; an odd but plain id is
// percent-encoded in the path.
TEST_F(RagflowClientTest, HostileDatasetIds) {
  const testing::TempDir source;
  write_file(source / "a.pdf", "a");
  for (const std::string id : {"..", "../../escape", "a/b", "a\\b", ".", "", "x\r\nHost: evil"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ragflow_upload_files(account.path(), server, id, std::vector{source / "a.pdf"}).failed, 1u);
    EXPECT_THAT(ragflow_list_documents(account.path(), server, id), FailsWith(std::string(kDatasetIdInvalidText)));
  }
  EXPECT_TRUE(peer->requests().empty());
  EXPECT_FALSE(fs::exists(account / "knowledge" / "escape"));
  EXPECT_FALSE(fs::exists(account / "escape"));

  peer->add_dataset({{"id", "a b?c#"}, {"name", "n"}});
  EXPECT_THAT(ragflow_list_documents(account.path(), server, "a b?c#"), HoldsValue(json::array()));
  EXPECT_EQ(peer->requests().at(0).target,
            url_path("/datasets/a%20b%3Fc%23/documents?page=1&page_size=100&orderby=create_time&desc=true"));
}

// Uploads of one file name into one dataset at once replace the copy whole:
// a reader of the copy sees one content or the other, never a mix or a cut,
// and each upload sends its own content.
TEST_F(RagflowClientTest, ConcurrentUploadsOfOneNameKeepTheCopyWhole) {
  peer->add_dataset({{"id", "ds1"}, {"name", "n"}});
  const testing::TempDir first_dir;
  const testing::TempDir second_dir;
  const std::string first(512 * 1024, 'a');
  const std::string second(256 * 1024, 'b');
  write_file(first_dir / "same.pdf", first);
  write_file(second_dir / "same.pdf", second);
  const fs::path copy = account / "knowledge" / "originals" / "ds1" / "same.pdf";
  ASSERT_EQ(ragflow_upload_files(account.path(), server, "ds1", std::vector{first_dir / "same.pdf"}).uploaded, 1u);
  peer->clear_requests();

  constexpr int kRounds = 6;
  std::atomic<int> running{2};
  const auto uploads = [&](const fs::path& file) {
    for (int round = 0; round < kRounds; ++round) {
      ragflow_upload_files(account.path(), server, "ds1", std::vector{file});
    }
    --running;
  };
  std::size_t torn = 0;
  std::jthread reader([&] {
    // Bounded twice: by the uploads' end and by a count only a hang reaches.
    for (int i = 0; running.load() > 0 && i < 10'000'000; ++i) {
      const std::string kept = base::read_whole_file(copy).value_or(first);
      if (kept != first && kept != second) ++torn;
    }
  });
  {
    std::jthread a(uploads, first_dir / "same.pdf");
    std::jthread b(uploads, second_dir / "same.pdf");
  }
  reader.join();
  EXPECT_EQ(torn, 0u);
  std::size_t sent_first = 0;
  std::size_t sent_second = 0;
  for (const auto& request : peer->requests()) {
    if (request.parts.empty()) continue;
    sent_first += request.parts[0].content == first ? 1 : 0;
    sent_second += request.parts[0].content == second ? 1 : 0;
  }
  EXPECT_EQ(sent_first, std::size_t{kRounds});
  EXPECT_EQ(sent_second, std::size_t{kRounds});
}

}  // namespace
}  // namespace zelqa::knowledge
