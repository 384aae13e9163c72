#include "knowledge/knowledge_folders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.h"
#include "os/memory_credential_store.h"
#include "os/process.h"
#include "peers/ragflow_peer.h"
#include "testing/matchers.h"
#include "testing/scope_exit.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using peers::RagflowPeer;
using peers::RagflowReply;
using records::Folder;
using records::KnowledgeSyncResult;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

constexpr std::string_view kKey = "ragflow-FolderKey0123456789";
constexpr std::string_view kUploadPath = "/api/v1/datasets/ds1/documents";

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Waits, bounded by a hang, until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (std::chrono::steady_clock::now() < limit) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Files of this process cannot grow past `bytes` while it lives; a longer
// write fails with EFBIG instead of a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::size_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

class KnowledgeFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = RagflowPeer::start(std::string(kKey));
    ASSERT_TRUE(started) << started.error().message;
    peer = std::move(*started);
    peer->add_dataset({{"id", "ds1"}, {"name", "papers"}});
    ASSERT_TRUE(keys.write(kRagflowKeyService, kRagflowKeyUser, kKey));
    server = RagflowServer{.address = peer->address(), .keys = &keys};
  }

  std::size_t uploads() const {
    std::size_t n = 0;
    for (const auto& request : peer->requests()) n += request.path() == kUploadPath ? 1 : 0;
    return n;
  }

  testing::TempDir account;
  testing::TempDir watched;
  std::unique_ptr<RagflowPeer> peer;
  os::MemoryCredentialStore keys;
  RagflowServer server;
};

// Adding records the folder and syncs it: accepted files of any depth and
// case are uploaded and recorded under their relative paths with their
// signatures; adding the pair again keeps one entry and skips what did not
// change; a touched file goes again; a removal must name the pair exactly.
TEST_F(KnowledgeFoldersTest, AddSyncAndRemoveKeepTheList) {
  EXPECT_THAT(knowledge_folder_list(account.path()), IsEmpty());
  write_file(watched / "a.pdf", "aa");
  write_file(watched / "sub" / "B.PDF", "bbb");
  write_file(watched / "c.txt", "c");
  write_file(watched / "noext", "n");
  const std::string folder = watched.path().string();

  const auto before = now_seconds();
  EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "ds1", folder),
              HoldsValue(KnowledgeSyncResult{.uploaded = 2, .skipped = 0, .failed = 0}));
  const auto after = now_seconds();
  auto list = knowledge_folder_list(account.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].dataset_id, "ds1");
  EXPECT_EQ(list[0].path, folder);
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].file_count, 2u);
  EXPECT_EQ(list[0].error, std::nullopt);
  ASSERT_TRUE(list[0].last_sync_at);
  EXPECT_GE(std::stoll(*list[0].last_sync_at), before);
  EXPECT_LE(std::stoll(*list[0].last_sync_at), after);
  EXPECT_THAT(list[0].files, ElementsAre(Pair("a.pdf", *knowledge_file_signature(watched / "a.pdf")),
                                         Pair("sub/B.PDF", *knowledge_file_signature(watched / "sub" / "B.PDF"))));
  // The signature is the size, ":", and the modification time in ms.
  struct stat metadata {};
  ASSERT_EQ(::stat((watched / "a.pdf").c_str(), &metadata), 0);
  const auto mtime_ms = std::int64_t{metadata.st_mtim.tv_sec} * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;
  EXPECT_EQ(list[0].files["a.pdf"], "2:" + std::to_string(mtime_ms));

  EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "ds1", folder),
              HoldsValue(KnowledgeSyncResult{.uploaded = 0, .skipped = 2, .failed = 0}));
  EXPECT_EQ(knowledge_folder_list(account.path()).size(), 1u);

  fs::last_write_time(watched / "a.pdf", fs::last_write_time(watched / "a.pdf") + std::chrono::seconds(3));
  EXPECT_THAT(knowledge_sync_folder(account.path(), server),
              HoldsValue(KnowledgeSyncResult{.uploaded = 1, .skipped = 1, .failed = 0}));
  EXPECT_EQ(knowledge_folder_list(account.path())[0].files["a.pdf"], *knowledge_file_signature(watched / "a.pdf"));
  EXPECT_EQ(uploads(), 3u);

  const std::vector<std::pair<std::string, std::string>> near_misses = {
      {"ds1", folder + "/"}, {"DS1", folder}, {"ds1", watched.path().parent_path().string()}};
  for (const auto& [dataset, path] : near_misses) {
    SCOPED_TRACE(dataset + " " + path);
    EXPECT_THAT(knowledge_remove_folder_run(account.path(), dataset, path), HoldsValue(::testing::SizeIs(1)));
  }
  EXPECT_THAT(knowledge_remove_folder_run(account.path(), "ds1", folder), HoldsValue(IsEmpty()));
  EXPECT_EQ(base::read_whole_file(knowledge_folders_file(account.path())).value_or(""), "[]");
}

// A folder that went away is marked and keeps what it had; nothing is
// counted for it; when it is back the mark goes. A file whose upload failed
// is not recorded, so the next sync sends it again.
TEST_F(KnowledgeFoldersTest, MissingFolderAndFailedUploads) {
  write_file(watched / "w" / "a.pdf", "aa");
  write_file(watched / "w" / "b.doc", "b");
  const std::string folder = (watched / "w").string();
  peer->script("POST", std::string(kUploadPath), RagflowReply::text(500, "down"));
  EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "ds1", folder),
              HoldsValue(KnowledgeSyncResult{.uploaded = 1, .skipped = 0, .failed = 1}));
  const Folder synced = knowledge_folder_list(account.path()).at(0);
  EXPECT_EQ(synced.files.size(), 1u);

  fs::rename(watched / "w", watched / "gone");
  EXPECT_THAT(knowledge_sync_folder(account.path(), server), HoldsValue(KnowledgeSyncResult{}));
  Folder missing = knowledge_folder_list(account.path()).at(0);
  EXPECT_EQ(missing.error, std::string(kFolderMissingText));
  missing.error.reset();
  EXPECT_EQ(missing, synced);

  fs::rename(watched / "gone", watched / "w");
  EXPECT_THAT(knowledge_sync_folder(account.path(), server),
              HoldsValue(KnowledgeSyncResult{.uploaded = 1, .skipped = 1, .failed = 0}));
  const Folder back = knowledge_folder_list(account.path()).at(0);
  EXPECT_EQ(back.error, std::nullopt);
  EXPECT_EQ(back.files.size(), 2u);
}

// Links to folders are followed, but a loop of links ends and no folder is
// walked twice.
TEST_F(KnowledgeFoldersTest, WalkEndsOnLinkLoops) {
  write_file(watched / "top.pdf", "t");
  write_file(watched / "sub" / "inner.docx", "i");
  fs::create_directory_symlink(watched.path(), watched / "sub" / "back-to-top");
  fs::create_directory_symlink(watched / "sub", watched / "sub-again");
  const testing::TempDir outside;
  write_file(outside / "linked.pdf", "l");
  fs::create_directory_symlink(outside.path(), watched / "outside");

  std::vector<fs::path> files;
  knowledge_walk_folder(watched.path(), files);
  std::vector<std::string> names;
  for (const auto& file : files) names.push_back(file.filename().string());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("top.pdf", "inner.docx", "linked.pdf"));

  EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "ds1", watched.path().string()),
              HoldsValue(KnowledgeSyncResult{.uploaded = 3, .skipped = 0, .failed = 0}));
}

// A hostile dataset id in the list uploads nothing and writes nothing
// outside "knowledge/originals"; its files count as failed.
TEST_F(KnowledgeFoldersTest, HostileDatasetIdInTheList) {
  write_file(watched / "a.pdf", "a");
  EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "../../escape", watched.path().string()),
              HoldsValue(KnowledgeSyncResult{.uploaded = 0, .skipped = 0, .failed = 1}));
  EXPECT_TRUE(peer->requests().empty());
  EXPECT_FALSE(fs::exists(account / "escape"));
  EXPECT_FALSE(fs::exists(account.path().parent_path() / "escape"));
}

// A list that cannot be read reads as empty, and is set aside, not lost,
// when the next change writes a new one.
TEST_F(KnowledgeFoldersTest, UnreadableListIsSetAside) {
  const fs::path file = knowledge_folders_file(account.path());
  const std::string broken = R"([{"datasetId":"ds1","path":"/p","enabled":true}])";
  write_file(file, broken);
  EXPECT_THAT(knowledge_folder_list(account.path()), IsEmpty());
  EXPECT_EQ(base::read_whole_file(file).value_or(""), broken);

  EXPECT_THAT(knowledge_remove_folder_run(account.path(), "ds1", "/p"), HoldsValue(IsEmpty()));
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path() != file) aside.push_back(base::read_whole_file(entry.path()).value_or(""));
  }
  EXPECT_THAT(aside, ElementsAre(broken));
  EXPECT_EQ(base::read_whole_file(file).value_or(""), "[]");
}

// A list that cannot be written is an error of the change, never a success:
// when its folder cannot be made, and when the write itself fails (here the
// file size limit of the process stops it).
TEST_F(KnowledgeFoldersTest, FailedWriteIsAnError) {
  write_file(watched / "a.pdf", "a");
  write_file(account / "knowledge", "a file where the folder belongs");
  EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "ds1", watched.path().string()),
              FailsWith(std::string(kFolderListNotSavedText)));
  EXPECT_THAT(knowledge_remove_folder_run(account.path(), "ds1", "/p"), FailsWith(std::string(kFolderListNotSavedText)));
  EXPECT_THAT(knowledge_sync_folder(account.path(), server), FailsWith(std::string(kFolderListNotSavedText)));
  EXPECT_TRUE(peer->requests().empty());
  EXPECT_TRUE(fs::is_regular_file(account / "knowledge"));

  fs::remove(account / "knowledge");
  ASSERT_TRUE(knowledge_folder_save(account.path(), std::vector{Folder{.dataset_id = "ds1", .path = "/p"}}));
  const std::string saved = base::read_whole_file(knowledge_folders_file(account.path())).value_or("");
  {
    const FileSizeLimit limit(saved.size());
    EXPECT_THAT(knowledge_remove_folder_run(account.path(), "ds0", "/q"), Succeeds());
    EXPECT_THAT(knowledge_add_folder_run(account.path(), server, "ds1", "/missing"),
                FailsWith(std::string(kFolderListNotSavedText)));
  }
  EXPECT_EQ(base::read_whole_file(knowledge_folders_file(account.path())).value_or(""), saved);
}

// A removal and an add made while a sync is uploading are both kept: the
// sync merges its outcome into the list as it stands at its end, and the
// add's own sync waits for the running one.
TEST_F(KnowledgeFoldersTest, ConcurrentAddRemoveAndSyncKeepEachOthersChanges) {
  write_file(watched / "one" / "a.pdf", "a");
  write_file(watched / "two" / "b.pdf", "b");
  write_file(watched / "three" / "c.pdf", "c");
  const std::string one = (watched / "one").string();
  const std::string two = (watched / "two").string();
  const std::string three = (watched / "three").string();
  ASSERT_TRUE(knowledge_folder_save(
      account.path(), std::vector{Folder{.dataset_id = "ds1", .path = one}, Folder{.dataset_id = "ds1", .path = three}}));

  std::promise<void> release;
  RagflowReply held = RagflowReply::json(200, {{"code", 0}, {"data", json::array()}});
  held.hold = release.get_future().share();
  peer->script("POST", std::string(kUploadPath), held);
  auto sync = std::async(std::launch::async, [&] { return knowledge_sync_folder(account.path(), server); });
  std::once_flag released;
  const auto release_held = [&] { std::call_once(released, [&] { release.set_value(); }); };
  const testing::ScopeExit release_on_failure(release_held);
  ASSERT_TRUE(eventually([&] { return uploads() == 1; }));

  // While the first upload waits: forget "three", add "two".
  EXPECT_THAT(knowledge_remove_folder_run(account.path(), "ds1", three), HoldsValue(::testing::SizeIs(1)));
  auto add = std::async(std::launch::async, [&] { return knowledge_add_folder_run(account.path(), server, "ds1", two); });
  const testing::ScopeExit release_before_add_ends(release_held);
  ASSERT_TRUE(eventually([&] { return knowledge_folder_list(account.path()).size() == 2; }));
  release_held();

  // The held reply names no document: uploaded, nothing to parse. The sync
  // had read "three" before it was removed, so it still sends its file.
  EXPECT_THAT(sync.get(), HoldsValue(KnowledgeSyncResult{.uploaded = 2, .skipped = 0, .failed = 0}));
  EXPECT_THAT(add.get(), HoldsValue(KnowledgeSyncResult{.uploaded = 1, .skipped = 1, .failed = 0}));
  const auto list = knowledge_folder_list(account.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, one);
  EXPECT_EQ(list[0].files.size(), 1u);
  EXPECT_EQ(list[1].path, two);
  EXPECT_EQ(list[1].files.size(), 1u);
  EXPECT_EQ(uploads(), 3u);
}

// A sync killed in the middle leaves the list whole as it was; the next sync
// does the work and leaves no temporary file behind.
TEST_F(KnowledgeFoldersTest, KilledSyncLeavesTheListWhole) {
  write_file(watched / "a.pdf", "a");
  const std::vector<Folder> start = {Folder{.dataset_id = "ds1", .path = watched.path().string()}};
  ASSERT_TRUE(knowledge_folder_save(account.path(), start));
  const std::string saved = base::read_whole_file(knowledge_folders_file(account.path())).value_or("");

  std::promise<void> never;
  peer->script("POST", std::string(kUploadPath), RagflowReply{.hold = never.get_future().share()});
  auto child = os::spawn({.argv = {fs::read_symlink("/proc/self/exe").string(),
                                   "--gtest_filter=KnowledgeFoldersTest.DISABLED_SyncInThisProcess",
                                   "--gtest_also_run_disabled_tests"},
                          .env = {{"ZELQA_TEST_ACCOUNT", account.path().string()},
                                  {"ZELQA_TEST_RAGFLOW", peer->address()}}});
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(eventually([&] { return uploads() == 1; }));
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  never.set_value();

  EXPECT_EQ(base::read_whole_file(knowledge_folders_file(account.path())).value_or(""), saved);
  EXPECT_THAT(knowledge_sync_folder(account.path(), server),
              HoldsValue(KnowledgeSyncResult{.uploaded = 1, .skipped = 0, .failed = 0}));
  EXPECT_EQ(knowledge_folder_list(account.path()).at(0).files.size(), 1u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(account / "knowledge")) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("folders.json", "originals"));
}

// The helper of the test above: a sync in a process of its own.
TEST_F(KnowledgeFoldersTest, DISABLED_SyncInThisProcess) {
  const char* folder = std::getenv("ZELQA_TEST_ACCOUNT");
  const char* address = std::getenv("ZELQA_TEST_RAGFLOW");
  ASSERT_TRUE(folder != nullptr && address != nullptr);
  const RagflowServer there{.address = address, .keys = &keys};
  static_cast<void>(knowledge_sync_folder(folder, there));
}

}  // namespace
}  // namespace zelqa::knowledge
