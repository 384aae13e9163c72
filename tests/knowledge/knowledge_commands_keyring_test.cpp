/*
 * Drives the knowledge commands end to end, from a dispatched command through the keyring and the
 * stored address to a RAGFlow peer, and compares the answers as compact JSON. The fixture
 * registers the commands on one table over a shared session, scripted dialogs and the suite's
 * credential store. Two tests dispatch on that table directly, while the last puts a command gate
 * in front of it. Each test starts without a stored key, and the server commands need one before
 * they succeed.
 */
#include "knowledge/knowledge_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "app/command_gate.h"
#include "app/paths.h"
#include "command/command_test_support.h"
#include "knowledge/knowledge_folders.h"
#include "knowledge/ragflow_client.h"
#include "peers/keyring_suite.h"
#include "peers/ragflow_peer.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using peers::RagflowPeer;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

// Twenty characters, long enough for the masked form to show both ends.
constexpr std::string_view kKey = "ragflow-ABCDEFGHIJKL";

// Answers the dialogs with what the test set; nothing chosen by default.
class ScriptedDialogs final : public KnowledgeDialogs {
 public:
  std::vector<fs::path> choose_files() override {
    std::lock_guard lock(mutex);
    return files;
  }
  std::optional<fs::path> choose_folder() override {
    std::lock_guard lock(mutex);
    return folder;
  }
  std::mutex mutex;
  std::vector<fs::path> files;
  // An unset folder, like an empty file list, stands for a dialog closed without a choice.
  std::optional<fs::path> folder;
};

class KnowledgeCommandsTest : public zelqa::testing::KeyringSuite {
 protected:
  void SetUp() override {
    // The store can outlive a single test, so an entry left by an earlier one must go first. The
    // result is dropped because there may be nothing to remove.
    static_cast<void>(store_->remove(kRagflowKeyService, kRagflowKeyUser));
    auto started = RagflowPeer::start(std::string(kKey));
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the peer
    // without checking it.
    ASSERT_TRUE(started) << started.error().message;
    peer = std::move(*started);
    session->paths = app::derive_app_paths(temp / "account");
    app::create_app_folders(session->paths);
    // Blanks around the address and a slash at its end are deliberate: the commands must still
    // reach the peer with an address typed this way.
    session->update_settings([&](records::Settings& s) { s.ragflow_url = "  " + peer->address() + "/ "; });
    // The key store is passed as a raw pointer and stays owned by the suite, so it must outlive
    // every call made through the table.
    register_knowledge_commands(*table, {.session = session, .dialogs = dialogs, .keys = store_.get()});
  }

  // Calls the command as the gate hands it on, and gives its one answer.
  command::CommandAnswer call(std::string name, json args = json::object()) {
    command::testing::Answers answers;
    table->dispatch(command::CommandCall{"main", std::move(name), std::move(args), answers.responder()},
                    command::testing::inline_runner());
    // A command that never answers becomes an error with its own text, so the test fails there
    // instead of reading an answer that does not exist.
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    return answers.only();
  }

  // An error turns into its message, so a failed comparison shows why the command failed.
  std::string compact(const command::CommandAnswer& answer) { return answer ? answer->dump() : answer.error().message; }

  zelqa::testing::TempDir temp;
  std::unique_ptr<RagflowPeer> peer;
  std::shared_ptr<app::AccountSession> session = std::make_shared<app::AccountSession>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<command::CommandTable> table = std::make_shared<command::CommandTable>();
};

// The key lives in the Secret Service under its fixed entry, trimmed; the
// state shows it masked (a short key as the mask alone), and a key of white
// space removes it.
TEST_F(KnowledgeCommandsTest, KeyIsSetAndShownMaskedThroughTheSecretService) {
  EXPECT_EQ(compact(call("knowledge_credential")), R"({"configured":false})");
  // The mask keeps the first five and the last four characters: "ragflow-ABCDEFGHIJKL" gives
  // "ragfl", four dots, "IJKL".
  EXPECT_EQ(compact(call("knowledge_set_credential", {{"key", "  " + std::string(kKey) + "\n"}})),
            R"({"configured":true,"masked":"ragfl••••IJKL"})");
  EXPECT_THAT(store_->read(kRagflowKeyService, kRagflowKeyUser), HoldsValue(std::optional<std::string>(kKey)));
  EXPECT_EQ(compact(call("knowledge_credential")), R"({"configured":true,"masked":"ragfl••••IJKL"})");

  // Nine characters would be given away completely by five at the front and four at the back, so
  // no part is shown.
  EXPECT_EQ(compact(call("knowledge_set_credential", {{"key", "short-key"}})), R"({"configured":true,"masked":"••••"})");
  EXPECT_EQ(compact(call("knowledge_set_credential", {{"key", " \t "}})), R"({"configured":false})");
  // A missing entry reads as success with no value, not as an error.
  EXPECT_THAT(store_->read(kRagflowKeyService, kRagflowKeyUser), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(call("knowledge_set_credential", json::object()), FailsWith(HasSubstr("key")));
}

// With the key from the Secret Service and the address of the settings, the
// commands reach the server and answer their records; closed dialogs answer
// zero counts and touch nothing.
TEST_F(KnowledgeCommandsTest, CommandsReachTheServerWithTheStoredKey) {
  // Has to come before the key is set: this is the only place where the missing key is reported.
  EXPECT_THAT(call("knowledge_datasets"), FailsWith(std::string(kRagflowNoKeyText)));
  ASSERT_TRUE(call("knowledge_set_credential", {{"key", kKey}}));

  const auto created = call("knowledge_create_dataset", {{"name", "论文"}, {"description", ""}});
  ASSERT_TRUE(created) << created.error().message;
  const std::string id = (*created)["id"].get<std::string>();
  EXPECT_EQ(compact(call("knowledge_datasets")).find(id) != std::string::npos, true);

  EXPECT_EQ(compact(call("knowledge_add_files", {{"datasetId", id}})), R"({"uploaded":0,"skipped":0,"failed":0})");
  // The dataset's folder for originals is there even though no file has been chosen yet.
  EXPECT_TRUE(fs::is_directory(session->paths.root / "knowledge" / "originals" / id));
  const zelqa::testing::TempDir source;
  // Each temporary stream closes at the end of its statement, so the content is on disk before a
  // command reads it.
  std::ofstream(source / "a.pdf") << "%PDF a";
  std::ofstream(source / "b.txt") << "b";
  dialogs->files = {source / "a.pdf", source / "b.txt"};
  // A file picked by hand with a type that is not accepted counts as failed: a.pdf is the one
  // upload, b.txt the one failure.
  EXPECT_EQ(compact(call("knowledge_add_files", {{"datasetId", id}})), R"({"uploaded":1,"skipped":0,"failed":1})");
  const auto documents = call("knowledge_documents", {{"datasetId", id}});
  ASSERT_TRUE(documents) << documents.error().message;
  ASSERT_EQ(documents->size(), 1u);
  EXPECT_EQ((*documents)[0]["status"], "ready");
  // The path names the copy under the account's root, not the file the user picked.
  EXPECT_EQ((*documents)[0]["localPath"], (session->paths.root / "knowledge" / "originals" / id / "a.pdf").string());

  peer->add_chunk(id, {{"id", "c1"}, {"content", "差异表达"}});
  // The question is padded with blanks, and its text is part of the chunk's content, so one hit is
  // expected.
  const auto hits = call("knowledge_search", {{"datasetIds", {id}}, {"question", " 差异 "}});
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->size(), 1u);

  EXPECT_EQ(compact(call("knowledge_add_folder", {{"datasetId", id}})), R"({"uploaded":0,"skipped":0,"failed":0})");
  // Closing the folder dialog must not even create the list file.
  EXPECT_FALSE(fs::exists(knowledge_folders_file(session->paths.root)));
  dialogs->folder = source.path();
  // The folder keeps its own record of files, so a.pdf goes up again although it was added by hand
  // before. Here b.txt is passed over and appears in no count, unlike in the file dialog's answer.
  EXPECT_EQ(compact(call("knowledge_add_folder", {{"datasetId", id}})), R"({"uploaded":1,"skipped":0,"failed":0})");
  // Nothing changed since the add, so a.pdf is skipped.
  EXPECT_EQ(compact(call("knowledge_sync_folders")), R"({"uploaded":0,"skipped":1,"failed":0})");
  const auto folders = call("knowledge_folders");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0]["path"], source.path().string());
  // The answer is the list that remains after the removal.
  EXPECT_EQ(compact(call("knowledge_remove_folder", {{"datasetId", id}, {"path", source.path().string()}})), "[]");
  EXPECT_EQ(compact(call("knowledge_folders")), "[]");
}

// The command gate refuses every knowledge command before its body runs:
// nothing reaches the server and no key is touched.
TEST_F(KnowledgeCommandsTest, TheGateRefusesThem) {
  // Written straight to the store, so the final read shows whether a refused
  // knowledge_set_credential still changed it.
  ASSERT_TRUE(store_->write(kRagflowKeyService, kRagflowKeyUser, kKey));
  // The gate gets the same table the commands are registered on, so a refusal cannot come from an
  // unknown name.
  const app::CommandGate gate({.table = table,
                               .account = std::make_shared<account::AccountContext>(),
                               .account_root = [this]() -> base::Result<fs::path> { return session->paths.root; },
                               .blocking = command::testing::inline_runner()});
  const std::vector<std::pair<std::string, json>> calls = {
      {"knowledge_datasets", json::object()},
      {"knowledge_set_credential", {{"key", ""}}},
      {"knowledge_sync_folders", json::object()},
      {"knowledge_search", {{"datasetIds", json::array()}, {"question", "q"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    // Fresh for each call, so the wait cannot be met by an earlier call's answer.
    command::testing::Answers answers;
    gate.run(command::CommandCall{"main", name, args, answers.responder()});
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_THAT(answers.only(), FailsWith(std::string(command::kCommandRefusedText)));
  }
  EXPECT_TRUE(peer->requests().empty());
  EXPECT_THAT(store_->read(kRagflowKeyService, kRagflowKeyUser), HoldsValue(std::optional<std::string>(kKey)));
}

}  // namespace
}  // namespace zelqa::knowledge
