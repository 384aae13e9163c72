// Transfers end to end: records under a temporary account home, the installed
// relay run by the program's Node, and a real sshd on the loopback with both
// accounts of the SSH tests' fixture as two servers. The archive's export and
// the receiving runner's "import_prepare" and "import_finish" are played by
// the test on this machine's files (their roads through the runner are not
// built yet); the receiving side checks every file's size and SHA-256 as the
// runner does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/clock.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/compute/operation_guard.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_request.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_runtime.h"
#include "remote/execution/execution_archive.h"
#include "remote/execution/execution_request.h"
#include "remote/transfers/transfers.h"
#include "research/archive_export.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::transfers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FailsWith;
using ::testing::HasSubstr;

constexpr char kSource[] = "srv-source";
constexpr char kTarget[] = "srv-target";

// `size` random bytes.
std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  base::fill_random(bytes.data(), bytes.size());
  return bytes;
}

std::string file_sha256(const fs::path& path) { return base::sha256_hex(testing::read_text(path)); }

void own(const fs::path& path, const fs::path& home) {
  struct stat owner {};
  ASSERT_EQ(::stat(home.c_str(), &owner), 0);
  ASSERT_EQ(::chown(path.c_str(), owner.st_uid, owner.st_gid), 0);
}

// The files beneath `folder` as {name: sha256}.
json tree_of(const fs::path& folder) {
  json found = json::object();
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      found[fs::relative(entry.path(), folder).string()] = file_sha256(entry.path());
  return found;
}

class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    source_account_ = facts["accounts"][0];
    target_account_ = facts["accounts"][1];
    auto peer = testing::SshdPeer::start({.users = {source_account_["user"].get<std::string>(),
                                                    target_account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    home_ = temp_ / "account";
    ASSERT_TRUE(connection::save_ssh_hosts(
        home_, std::vector{peer_->registered_host(kSource, "source", source_account_["user"]),
                           peer_->registered_host(kTarget, "target", target_account_["user"])}));
    ASSERT_TRUE(connection::store_ssh_secret(
        store_, kSource,
        {.password = source_account_["password"], .private_key = "", .passphrase = ""}));
    ASSERT_TRUE(connection::store_ssh_secret(
        store_, kTarget,
        {.password = target_account_["password"], .private_key = "", .passphrase = ""}));
    servers_ = std::make_unique<connection::Servers>(connection::ServersSetup{
        .home = home_, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_});
    const std::string tag = "transfer-" + base::new_uuid_text().substr(0, 8);
    source_folder_ = fs::path(source_account_["home"].get<std::string>()) / tag;
    receiving_root_ = fs::path(target_account_["home"].get<std::string>()) / tag;
    for (const auto& [folder, account] :
         {std::pair{source_folder_, source_account_}, {receiving_root_, target_account_}}) {
      fs::create_directories(folder);
      own(folder, account["home"].get<std::string>());
    }
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    fs::remove_all(source_folder_);
    fs::remove_all(receiving_root_);
    if (!scope_folder_.empty()) fs::remove_all(scope_folder_);
  }

  // A file of the source account, `bytes` long.
  void source_file(const std::string& name, std::string content) {
    const fs::path path = source_folder_ / name;
    testing::write_text(path, content);
    for (fs::path part = path; part != source_folder_; part = part.parent_path())
      own(part, source_account_["home"].get<std::string>());
  }

  // The export as the runner answers it: every file beneath the source
  // folder with its path, size and whole-second modification time.
  base::Result<json> export_files(std::string_view server, const json& description) {
    ++exports_;
    if (server != kSource || description != json{{"path", "."}, {"source", "results"}})
      return base::fail("<unexpected export>");
    if (hostile_.is_array()) return hostile_;
    json entries = json::array();
    for (const auto& entry : fs::recursive_directory_iterator(source_folder_)) {
      if (!entry.is_regular_file()) continue;
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
      entries.push_back({{"mtime", info.st_mtim.tv_sec},
                         {"name", fs::relative(entry.path(), source_folder_).string()},
                         {"path", entry.path().string()},
                         {"size", entry.file_size()}});
    }
    return entries;
  }

  // The receiving runner: a folder per transfer id, and at the end every
  // listed file checked by size and SHA-256, nothing else present.
  base::Result<json> runner(std::string_view server, std::string_view operation, const json& body) {
    if (server != kTarget) return base::fail("<unexpected server>");
    const fs::path folder = receiving_root_ / body["id"].get<std::string>();
    if (operation == "import_prepare") {
      ++prepares_;
      fs::create_directories(folder);
      own(folder, target_account_["home"].get<std::string>());
      return json{{"path", folder.string()}};
    }
    if (operation != "import_finish" || !body["files"].is_array())
      return base::fail("<unexpected operation>");
    json expected = json::object();
    for (const json& file : body["files"]) {
      if (fs::file_size(folder / file["name"].get<std::string>()) !=
          file["size"].get<std::uintmax_t>())
        return base::fail("校验失败");
      expected[file["name"].get<std::string>()] = file["sha256"];
    }
    if (tree_of(folder) != expected) return base::fail("校验失败");
    registered_.push_back("import_" + body["id"].get<std::string>());
    return json{{"path", folder.string()}, {"source", "import_" + body["id"].get<std::string>()}};
  }

  TransferContext context() {
    return {
        .servers = *servers_,
        .running = running_,
        .export_archive = [this](std::string_view server,
                                 const json& source) { return export_files(server, source); },
        .runner_operation = [this](std::string_view server, std::string_view operation,
                                   const json& body) { return runner(server, operation, body); },
        .clock = clock_};
  }

  json record(const std::string& id) const {
    return json::parse(testing::read_text(home_ / "transfers" / (id + ".json")));
  }

  const json source_description_ = {{"path", "."}, {"source", "results"}};
  json source_account_;
  json target_account_;
  std::unique_ptr<testing::SshdPeer> peer_;
  testing::TempDir temp_;
  fs::path home_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<connection::Servers> servers_;
  compute::RunningOperations running_;
  const base::Clock* clock_ = &base::SystemClock::instance();
  fs::path source_folder_;
  fs::path receiving_root_;
  // A durable execution's folder on the source server, when a test made one.
  fs::path scope_folder_;
  json hostile_;
  int exports_ = 0;
  int prepares_ = 0;
  // The data sources the receiving runner registered, in order.
  std::vector<std::string> registered_;
};

// A copy to the other account and one to the desktop arrive whole, checked
// by SHA-256; each record ends "complete" with the answer, and asking again
// answers the stored answer without reaching any server.
TEST_F(Transfers, CopiesBetweenAccountsAndToTheDesktopArriveVerified) {
  source_file("a.txt", "alpha\n");
  source_file("deep/b.bin", random_bytes(600 * 1024));
  const json expected = tree_of(source_folder_);

  auto to_server = transfer_start(context(), kSource, kTarget, source_description_);
  ASSERT_THAT(to_server, testing::Succeeds());
  const std::string server_id = (*to_server)["transferId"];
  const fs::path received = receiving_root_ / server_id;
  EXPECT_EQ(*to_server, (json{{"path", received.string()},
                              {"source", "import_" + server_id},
                              {"transferId", server_id}}));
  EXPECT_EQ(tree_of(received), expected);

  auto to_desktop = transfer_start(context(), kSource, std::nullopt, source_description_);
  ASSERT_THAT(to_desktop, testing::Succeeds());
  const std::string desktop_id = (*to_desktop)["transferId"];
  const fs::path local = home_ / "server-results" / desktop_id;
  EXPECT_EQ(*to_desktop,
            (json{{"files", 2}, {"path", local.string()}, {"transferId", desktop_id}}));
  EXPECT_EQ(tree_of(local), expected);

  peer_->stop();
  for (const auto& [id, answer] : {std::pair{server_id, *to_server}, {desktop_id, *to_desktop}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(record(id)["state"], "complete");
    EXPECT_EQ(record(id)["result"], answer);
    EXPECT_EQ(record(id)["error"], nullptr);
    EXPECT_THAT(transfer_resume(context(), id), testing::HoldsValue(answer));
  }
  EXPECT_EQ(prepares_, 1);
}

// The relay's own child of this process, once the copy has begun.
std::optional<pid_t> running_relay() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool ours = false;
    while (std::getline(status, line))
      if (line.starts_with("PPid:")) ours = std::stoi(line.substr(5)) == ::getpid();
    const std::string command = testing::read_text(entry.path() / "cmdline");
    if (ours && command.find("relay.cjs") != std::string::npos) return std::stoi(name);
  }
  return std::nullopt;
}

// A relay killed in the middle of a large file leaves the transfer "failed"
// with the part that arrived; running it again continues into the same
// folder and ends with every file verified.
TEST_F(Transfers, RelayKilledMidCopyResumes) {
  source_file("big.bin", random_bytes(48 * 1024 * 1024));
  auto id = create_transfer(context(), kSource, kTarget, source_description_);
  ASSERT_THAT(id, testing::Succeeds());
  const fs::path arrived = receiving_root_ / *id / "big.bin";

  auto first = std::async(std::launch::async, [&] { return transfer_resume(context(), *id); });
  std::optional<pid_t> relay;
  ASSERT_TRUE(testing::eventually(
      [&] {
        relay = running_relay();
        std::error_code ignored;
        return relay && fs::file_size(arrived, ignored) > 0 && !ignored;
      },
      testing::kHangLimit, std::chrono::milliseconds(5)));
  ::kill(*relay, SIGKILL);
  EXPECT_THAT(first.get(), FailsWith(HasSubstr("传输 " + *id + " 未完成：")));
  EXPECT_EQ(record(*id)["state"], "failed");
  const auto partial = fs::file_size(arrived);
  EXPECT_LT(partial, fs::file_size(source_folder_ / "big.bin"));

  auto again = transfer_resume(context(), *id);
  ASSERT_THAT(again, testing::Succeeds());
  EXPECT_EQ(file_sha256(arrived), file_sha256(source_folder_ / "big.bin"));
  EXPECT_EQ(record(*id)["state"], "complete");
  EXPECT_EQ(prepares_, 1) << "the receiving folder was prepared once and kept";
}

// Many small files cut off midway (the relay ended, as when the program
// closes) leave the transfer "failed" with nothing registered and only parts
// of the sources at the destination. A file that had arrived and was changed
// afterwards is refused by the next run, not registered; once it is put back
// the run registers the folder with every file verified.
TEST_F(Transfers, ManySmallFilesCutOffRegisterOnlyVerifiedFiles) {
  constexpr int kFiles = 2000;
  constexpr std::size_t kSize = 4096;
  for (int i = 0; i < kFiles; ++i)
    source_file("part-" + std::to_string(i % 10) + "/f" + std::to_string(i), random_bytes(kSize));
  auto id = create_transfer(context(), kSource, kTarget, source_description_);
  ASSERT_THAT(id, testing::Succeeds());
  const fs::path received = receiving_root_ / *id;
  // The files at the destination that are as long as their sources.
  const auto arrived = [&] {
    std::vector<fs::path> whole;
    std::error_code error;
    for (fs::recursive_directory_iterator it(received, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code size_error;
      if (it->is_regular_file(size_error) && it->file_size(size_error) == kSize && !size_error)
        whole.push_back(it->path());
    }
    return whole;
  };

  auto first = std::async(std::launch::async, [&] { return transfer_resume(context(), *id); });
  std::optional<pid_t> relay;
  ASSERT_TRUE(testing::eventually(
      [&] {
        relay = running_relay();
        return relay && arrived().size() >= 20;
      },
      testing::kHangLimit, std::chrono::milliseconds(5)));
  ::kill(*relay, SIGKILL);
  EXPECT_THAT(first.get(), FailsWith(HasSubstr("传输 " + *id + " 未完成：")));
  EXPECT_EQ(record(*id)["state"], "failed");
  EXPECT_THAT(registered_, ::testing::IsEmpty());
  const auto whole = arrived();
  ASSERT_LT(whole.size(), static_cast<std::size_t>(kFiles)) << "cut off midway";
  for (const auto& entry : fs::recursive_directory_iterator(received)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), received).string();
    const std::string here = testing::read_text(entry.path());
    EXPECT_EQ(here, testing::read_text(source_folder_ / name).substr(0, here.size())) << name;
  }

  const fs::path changed = whole.front();
  const std::string kept = testing::read_text(changed);
  std::string other = kept;
  other[kSize / 2] = static_cast<char>(other[kSize / 2] ^ 0x5a);
  testing::write_text(changed, other);
  EXPECT_THAT(transfer_resume(context(), *id),
              FailsWith(HasSubstr("目标位置已有内容不同的文件，未覆盖：" +
                                  fs::relative(changed, received).string())));
  EXPECT_EQ(record(*id)["state"], "failed");
  EXPECT_THAT(registered_, ::testing::IsEmpty());
  EXPECT_EQ(testing::read_text(changed), other) << "the changed file is left as it is";

  testing::write_text(changed, kept);
  ASSERT_THAT(transfer_resume(context(), *id), testing::Succeeds());
  EXPECT_EQ(registered_, std::vector<std::string>{"import_" + *id});
  EXPECT_EQ(tree_of(received), tree_of(source_folder_));
  EXPECT_EQ(record(*id)["state"], "complete");
}

// A source file touched after the transfer was created refuses the run; the
// record keeps the reason and nothing is copied.
TEST_F(Transfers, ChangedSourceRefusesTheResume) {
  source_file("a.txt", "alpha\n");
  auto id = create_transfer(context(), kSource, std::nullopt, source_description_);
  ASSERT_THAT(id, testing::Succeeds());
  const auto file = source_folder_ / "a.txt";
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));

  EXPECT_THAT(
      transfer_resume(context(), *id),
      FailsWith(std::string("传输 ") + *id + " 未完成：" + std::string(kTransferSourceChangedText) +
                "。已保留进度，可在数据传输记录中重试；原文件未改动"));
  EXPECT_EQ(record(*id)["state"], "failed");
  EXPECT_EQ(record(*id)["error"], kTransferSourceChangedText);
  EXPECT_FALSE(fs::exists(home_ / "server-results" / *id));
}

// A record left "running" is refused while its progress is "running" and
// younger than 90 s, and run again once older, or without progress.
TEST_F(Transfers, RunningTransferWaitsForStaleProgress) {
  source_file("a.txt", "alpha\n");
  base::ManualClock clock;
  clock_ = &clock;
  const double now = std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
  struct Case {
    const char* name;
    json progress;
    bool refused;
  };
  const Case cases[] = {
      {"updated 30 s ago", {{"state", "running"}, {"updated", now - 30}}, true},
      {"updated 89 s ago", {{"state", "running"}, {"updated", now - 89}}, true},
      {"updated 95 s ago", {{"state", "running"}, {"updated", now - 95}}, false},
      {"failed 5 s ago", {{"state", "failed"}, {"updated", now - 5}}, false},
      {"without a time", {{"state", "running"}}, false},
      {"no progress file", nullptr, false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    auto id = create_transfer(context(), kSource, std::nullopt, source_description_);
    ASSERT_THAT(id, testing::Succeeds());
    json stored = record(*id);
    stored["state"] = "running";
    ASSERT_TRUE(save_transfer_record(home_, *id, stored));
    if (!row.progress.is_null())
      testing::write_text(home_ / "transfers" / (*id + ".progress.json"), row.progress.dump());
    const auto answer = transfer_resume(context(), *id);
    if (row.refused) {
      EXPECT_THAT(answer, FailsWith(std::string(kTransferStillRunningText)));
      EXPECT_EQ(record(*id), stored);
    } else {
      ASSERT_THAT(answer, testing::Succeeds());
      EXPECT_EQ(record(*id)["state"], "complete");
    }
  }
}

// A manifest with a name that leads outside the destination is refused when
// the transfer is created: no record, no folder, nothing received.
TEST_F(Transfers, HostileManifestWritesNothing) {
  const std::vector<std::string> names = {"/etc/passwd", "../escape", "a/../../escape",
                                          "..",          "a\\b",      std::string("a\0b", 3)};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    hostile_ =
        json::array({{{"mtime", 1}, {"name", "ok.txt"}, {"path", "/tmp/ok.txt"}, {"size", 1}},
                     {{"mtime", 1}, {"name", name}, {"path", "/tmp/x"}, {"size", 1}}});
    EXPECT_THAT(transfer_start(context(), kSource, kTarget, source_description_),
                FailsWith(std::string(kManifestInvalidText)));
    EXPECT_FALSE(fs::exists(home_ / "transfers"));
    EXPECT_EQ(prepares_, 0);
  }
}

// Creating sorts the manifest by name and adds the sizes; a size that is no
// unsigned integer counts as the largest, and a second one overflows.
TEST_F(Transfers, CreationSortsAndSumsTheManifest) {
  const json b = {{"name", "b"}, {"size", 2}};
  const json a = {{"name", "a"}, {"size", 3}};
  hostile_ = json::array({b, a});
  auto id = create_transfer(context(), kSource, kTarget, source_description_);
  ASSERT_THAT(id, testing::Succeeds());
  const json stored = record(*id);
  EXPECT_EQ(stored["files"], json::array({a, b}));
  EXPECT_EQ(stored["bytes"], 5);
  EXPECT_EQ(stored["state"], "preparing");
  EXPECT_EQ(stored["target"], kTarget);
  EXPECT_EQ(stored["body"], source_description_);
  EXPECT_EQ(stored.dump(), testing::read_text(home_ / "transfers" / (*id + ".json")));

  hostile_ = json::array({{{"name", "a"}, {"size", -1}}});
  auto largest = create_transfer(context(), kSource, std::nullopt, source_description_);
  ASSERT_THAT(largest, testing::Succeeds());
  EXPECT_EQ(record(*largest)["bytes"], std::numeric_limits<std::uint64_t>::max());
  hostile_ = json::array({{{"name", "a"}, {"size", "1"}}, {{"name", "b"}, {"size", 1}}});
  EXPECT_THAT(create_transfer(context(), kSource, std::nullopt, source_description_),
              FailsWith(std::string(kTransferSizeInvalidText)));
}

// Ids that are no UUID, and unknown ones, are refused without writing.
TEST_F(Transfers, ResumeRefusesBadAndUnknownIds) {
  EXPECT_THAT(transfer_resume(context(), "abc"), FailsWith(std::string(kTransferIdInvalidText)));
  EXPECT_THAT(transfer_resume(context(), "0f8fad5b-d9cb-469f-a165-70867728950e"),
              FailsWith(HasSubstr("No such file")));
  EXPECT_FALSE(fs::exists(home_ / "transfers"));
}

// The list answers the 100 newest, without manifest and source, with their
// progress; a "running" record that no run holds shows as "interrupted", one
// that a run holds stays "running".
TEST_F(Transfers, ListShowsTheNewestAndInterruptedOnes) {
  EXPECT_THAT(transfer_list(home_, running_), testing::HoldsValue(json::array()));
  for (int i = 0; i < 150; ++i) {
    const std::string id = base::new_uuid_text();
    ASSERT_TRUE(save_transfer_record(home_, id,
                                     {{"body", {{"source", "x"}}},
                                      {"created", 1000.5 + i},
                                      {"files", json::array()},
                                      {"id", id},
                                      {"state", i >= 148 ? "running" : "complete"}}));
    if (i == 149) {
      testing::write_text(home_ / "transfers" / (id + ".progress.json"),
                          R"({"state":"running","updated":1})");
    }
  }
  const auto newest = (*transfer_list(home_, running_))[0]["id"].get<std::string>();
  auto held = running_.operation_guard(newest);
  ASSERT_TRUE(held);
  auto listed = transfer_list(home_, running_);
  ASSERT_THAT(listed, testing::Succeeds());
  ASSERT_EQ(listed->size(), 100u);
  EXPECT_EQ((*listed)[0]["created"], 1149.5);
  EXPECT_EQ((*listed)[99]["created"], 1050.5);
  EXPECT_EQ((*listed)[0]["state"], "running");
  EXPECT_EQ((*listed)[0]["progress"], (json{{"state", "running"}, {"updated", 1}}));
  EXPECT_EQ((*listed)[1]["state"], "interrupted");
  EXPECT_EQ((*listed)[2]["state"], "complete");
  for (const json& entry : *listed) EXPECT_FALSE(entry.contains("files") || entry.contains("body"));
}

// A durable execution's archive on the source server, selected by its
// "ssh--" id, is exported by the archive's own program on the server and
// arrives on the desktop as the bundle the server made, byte for byte; an id
// of a conversation with no execution of this account is refused by the
// server.
TEST_F(Transfers, DurableExecutionArchiveArrivesOnTheDesktop) {
  const std::string session = "sess-" + base::new_uuid_text().substr(0, 8);
  const std::string scope =
      execution::execution_scope(home_.string(), {.server_id = kSource, .session_id = session});
  testing::write_text(home_ / "ssh-executions" / scope / "run-1.json",
                      json{{"sessionId", session}}.dump());
  scope_folder_ =
      fs::path(source_account_["home"].get<std::string>()) / ".zelqa" / "ssh-executions" / scope;
  const fs::path& scope_folder = scope_folder_;
  const std::string folder = (scope_folder / "e2e").string();
  const std::string setup = "set -e\numask 077\nd=" + connection::shell_single_quote(folder) +
                            "\nmkdir -p \"$d\"\nbase64 -d > \"$d/archive.py\" <<'ZELQA_ARCHIVE'\n" +
                            base::base64_encode(execution::execution_archive_program()) +
                            "\nZELQA_ARCHIVE\nprintf 'mkdir -p out && printf \"gene\\t5\\n\" > "
                            "out/counts.tsv' > \"$d/command.sh\"\n"
                            "python3 -B \"$d/archive.py\" prepare \"$d\"\n"
                            "(cd \"$d\" && bash \"$d/command.sh\") > \"$d/stdout.log\" 2> "
                            "\"$d/stderr.log\"; echo $? > \"$d/exit\"\n"
                            "python3 -B \"$d/archive.py\" collect \"$d\"";
  auto made = connection::ssh_server_request(
      *servers_,
      {.server_id = kSource, .operation = "execute", .command = setup, .timeout_seconds = 120});
  ASSERT_THAT(made, testing::Succeeds());
  ASSERT_EQ((*made)["exitCode"], 0) << (*made)["stderr"];

  TransferContext archive_context = context();
  archive_context.export_archive = [this](std::string_view server, const json& source) {
    return research::export_archive(*servers_, server, source);
  };
  const json selection = {
      {"archiveId", "ssh--" + scope + "--e2e"}, {"projectId", nullptr}, {"sessionId", session}};
  auto answer = transfer_start(archive_context, kSource, std::nullopt, selection);
  ASSERT_THAT(answer, testing::Succeeds());
  const fs::path local = home_ / "server-results" / (*answer)["transferId"].get<std::string>();
  const std::string bundle = "analysis-ssh--" + scope + "--e2e.zip";
  EXPECT_EQ((*answer)["files"], 1);
  const auto downloads = fs::directory_iterator(scope_folder / "e2e" / "archive-downloads");
  ASSERT_NE(downloads, fs::directory_iterator());
  EXPECT_EQ(file_sha256(local / bundle), file_sha256(downloads->path()));

  const json other = {{"archiveId", "ssh--" + std::string(64, 'e') + "--e2e"},
                      {"sessionId", "someone-else"}};
  EXPECT_THAT(transfer_start(archive_context, kSource, std::nullopt, other),
              FailsWith(std::string(research::kServerArchiveUnreadableText)));
}

}  // namespace
}  // namespace zelqa::remote::transfers
