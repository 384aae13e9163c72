// A server's analysis results end to end: the sshd peer signing in to the
// second account of the SSH tests' fixture, through the installed SSH client
// script run by the program's Node. On it the real runner (installed by the
// first request) runs a managed task and a durable execution runs a command,
// each archived on the server by the archive program; the pane's requests then
// list, open, read, export and retry both through `list_archive` and the
// export. The runner lives in the account's real home, so the tests hold the
// lock on it and remove the program's folders when they end. Slurm's
// programs, where this machine has them, are covered in a mount namespace of
// the test's own, so the runner sees the standalone server the user confirmed.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/compute/runner_request.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_request.h"
#include "research/analysis_archive.h"
#include "research/archive_export.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::Eq;
using testing::FailsWith;
using testing::Succeeds;

constexpr char kServer[] = "srv";
constexpr char kDown[] = "srv-down";
constexpr char kProject[] = "p-1";
const std::string kAccountRef(64, 'c');

// A loopback port that nothing listens on.
std::uint16_t closed_port() {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return 1;
  ::close(socket);
  return ntohs(address.sin_port);
}

// The ids of a list's items, in its order.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const json& item : list.value("items", json::array())) ids.push_back(item.value("id", ""));
  return ids;
}

class ServerArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][1];
    remote_home_ = account_["home"].get<std::string>();
    const auto hidden = testing::hide_cluster_programs();
    ASSERT_TRUE(hidden) << hidden.error().message;
    fs::remove_all(remote_home_ / "zelqa");
    auto peer = testing::SshdPeer::start({.users = {account_["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    home_ = temp_ / "account";
    records::Host down = peer_->registered_host(kDown, "down", account_["user"]);
    down.port = closed_port();
    ASSERT_TRUE(remote::connection::save_ssh_hosts(
        home_, std::vector{peer_->registered_host(kServer, "peer", account_["user"]), down}));
    for (const char* id : {kServer, kDown})
      ASSERT_TRUE(remote::connection::store_ssh_secret(
          store_, id, {.password = account_["password"], .private_key = "", .passphrase = ""}));
    servers_ = std::make_unique<remote::connection::Servers>(remote::connection::ServersSetup{
        .home = home_,
        .node = ZELQA_SSH_NODE,
        .script = ZELQA_SSH_CLIENT,
        .store = &store_,
        .account_refs = [] {
          return base::Result<account::HubAccountRefs>(
              account::HubAccountRefs{.account_ref = kAccountRef, .session_epoch = "e"});
        }});
    tag_ = "archive-" + base::new_uuid_text().substr(0, 8);
    session_ = "sess-" + tag_;
    // The agent lists the conversation under the project.
    testing::write_text(home_ / "dsh-home" / "storages" / "workspace.json",
                        json{{"tables", {{"workspaces", {{kProject, {{"title", "P"}, {"sessionIds", {session_}}}}}}}}}
                            .dump());
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    fs::remove_all(remote_home_ / "zelqa");
    testing::remove_remote_leftovers(remote_home_, scope(kServer), tag_);
  }

  std::string scope(const std::string& server) const {
    return remote::execution::execution_scope(home_.string(), {.server_id = server, .session_id = session_});
  }
  // The pane's request body on a server, as the front end sends it.
  json body(const std::string& action, const json& extra = json::object()) const {
    json request = {{"action", action}, {"projectId", kProject}, {"sessionId", session_}};
    request.update(extra);
    return request;
  }
  base::Result<json> pane(const std::string& server, const json& request) {
    return list_archive(*servers_, server, request);
  }
  json must_runner(std::string_view operation, const json& request) {
    auto answer = remote::compute::call_runner(
        remote::compute::runner_links(*servers_), kServer,
        {.action = std::string(operation), .body = request, .account_ref = kAccountRef});
    EXPECT_THAT(answer, Succeeds()) << operation;
    return answer ? *answer : json();
  }

  // Runs `command` as a durable execution `id` of the conversation and waits
  // for its end.
  void durable_run(const std::string& id, const std::string& command) {
    const auto ran = remote::execution::durable_execute(
        *servers_,
        {.scope = {.server_id = kServer, .session_id = session_},
         .command = command,
         .description = "archive test",
         .execution_id = id,
         .wait_seconds = 110},
        {});
    ASSERT_THAT(ran, Succeeds());
    ASSERT_EQ((*ran)["state"], "finished") << ran->dump();
  }

  // Waits until the list shows `id` archived (complete or incomplete); its item.
  json archived(const std::string& id) {
    json found;
    EXPECT_TRUE(testing::eventually(
        [&] {
          const auto list = pane(kServer, body("list"));
          if (!list) return false;
          for (const json& item : (*list)["items"]) {
            if (item["id"] == id && (item["archiveState"] == "complete" || item["archiveState"] == "incomplete")) {
              found = item;
              return true;
            }
          }
          return false;
        },
        testing::kHangLimit, std::chrono::milliseconds(500)))
        << id;
    return found;
  }

  json account_;
  std::unique_ptr<testing::SshdPeer> peer_;
  fs::path remote_home_;
  testing::TempDir temp_;
  fs::path home_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<remote::connection::Servers> servers_;
  std::string tag_;
  std::string session_;
};

// A managed task and a durable execution of the conversation list together,
// the runner's first, each with its archive state; detail, files, read,
// export and retry answer for both through the program on the server.
TEST_F(ServerArchive, BothKindsListOpenReadExportAndRetry) {
  must_runner("server_placement",
              {{"confirmation", {{"source", "user"}, {"text", "独立服务器"}}}, {"mode", "standalone"}});
  const std::string job = tag_ + "-task";
  must_runner("submit", {{"argv", {"/bin/sh", "-c", "printf 'gene\\t5\\n' > counts.tsv"}},
                         {"context", {{"projectId", kProject}, {"sessionId", session_}}},
                         {"cpu", 1},
                         {"id", job},
                         {"image", "host:direct"},
                         {"memoryMb", 128},
                         {"timeoutSeconds", 60}});
  durable_run("e1", "mkdir -p ~/" + tag_ + "-work && cd ~/" + tag_ + "-work && printf 'ssh result\\n' > found.txt");
  const std::string durable = "ssh--" + scope(kServer) + "--e1";

  const json task_item = archived(job);
  const json durable_item = archived(durable);
  EXPECT_EQ(task_item["state"], "succeeded") << task_item.dump();
  EXPECT_EQ(durable_item["state"], "complete") << durable_item.dump();
  EXPECT_EQ(durable_item["title"], "SSH 分析 e1");
  const auto list = pane(kServer, body("list"));
  ASSERT_THAT(list, Succeeds());
  EXPECT_THAT(ids_of(*list), ::testing::ElementsAre(job, durable)) << list->dump();
  EXPECT_EQ((*list)["warnings"], json::array()) << list->dump();
  // Another project of the same account shows neither.
  EXPECT_THAT(pane(kServer, body("list", {{"projectId", "p-2"}})),
              testing::HoldsValue(json{{"items", json::array()}, {"ok", true}, {"warnings", json::array()}}));

  // Each kind's result file: where its archive keeps it and what it holds.
  const std::string durable_result =
      "results/" + base::sha256_hex((remote_home_ / (tag_ + "-work")).string()).substr(0, 12) + "/found.txt";
  struct Kind {
    std::string id;
    std::string result;
    std::string content;
  };
  for (const Kind& kind : {Kind{job, "output/counts.tsv", "gene\t5\n"}, Kind{durable, durable_result, "ssh result\n"}}) {
    SCOPED_TRACE(kind.id);
    const auto detail = pane(kServer, body("detail", {{"id", kind.id}}));
    ASSERT_THAT(detail, Succeeds());
    EXPECT_EQ((*detail)["ok"], true);
    EXPECT_EQ((*detail)["id"], kind.id);
    EXPECT_FALSE(detail->contains("baseline") || detail->contains("candidates"));
    std::vector<std::string> paths;
    for (const json& file : (*detail)["files"]) paths.push_back(file["path"]);
    EXPECT_THAT(paths, ::testing::Contains(kind.result)) << detail->dump();

    const std::string folder = kind.result.substr(0, kind.result.rfind('/'));
    const auto files = pane(kServer, body("files", {{"id", kind.id}, {"path", folder}}));
    ASSERT_THAT(files, Succeeds());
    std::vector<std::string> listed;
    for (const json& item : (*files)["items"]) listed.push_back(item["path"]);
    EXPECT_THAT(listed, ::testing::Contains(kind.result)) << files->dump();
    EXPECT_EQ((*files)["live"], false);

    const auto read = pane(kServer, body("read", {{"id", kind.id}, {"path", kind.result}}));
    ASSERT_THAT(read, Succeeds());
    EXPECT_EQ(base::base64_decode((*read)["data"].get<std::string>()), kind.content);
    EXPECT_EQ((*read)["nextOffset"], nullptr);

    // Saving the file: the transfer's selection gives its place on the server.
    const auto chosen = export_archive(
        *servers_, kServer,
        {{"archiveId", kind.id}, {"paths", {kind.result}}, {"projectId", kProject}, {"sessionId", session_}});
    ASSERT_THAT(chosen, Succeeds());
    ASSERT_EQ(chosen->size(), 1u) << chosen->dump();
    EXPECT_EQ((*chosen)[0]["name"], kind.result);
    EXPECT_EQ(testing::read_text((*chosen)[0]["path"].get<std::string>()), kind.content);
    // The whole archive as one bundle, the same one when asked again.
    const auto whole = pane(kServer, body("export", {{"id", kind.id}}));
    ASSERT_THAT(whole, Succeeds());
    EXPECT_EQ((*whole)[0]["name"], "analysis-" + kind.id + ".zip");
    EXPECT_THAT(pane(kServer, body("export", {{"id", kind.id}})), testing::HoldsValue(*whole));

    EXPECT_THAT(pane(kServer, body("retry", {{"id", kind.id}})),
                testing::HoldsValue(json{{"ok", true}, {"queued", true}}));
  }
  // A file outside the archive, and an id under another project, are refused
  // on the server.
  EXPECT_THAT(pane(kServer, body("read", {{"id", durable}, {"path", "../exit"}})),
              FailsWith(Eq(std::string(kServerArchiveUnreadableText))));
  EXPECT_THAT(pane(kServer, body("detail", {{"id", durable}, {"projectId", "p-2"}})),
              FailsWith(Eq(std::string(kServerArchiveUnreadableText))));
  EXPECT_THAT(pane(kServer, body("detail", {{"id", job}, {"projectId", "p-2"}})),
              FailsWith(::testing::HasSubstr("成果不属于当前项目或对话")));
  // The retried durable archive is collected again and stays whole.
  EXPECT_EQ(archived(durable)["archiveState"], durable_item["archiveState"]);
}

// A server that cannot be reached answers its warnings as the error of its
// own list (both of its sources failed), while a reachable server still
// lists its results.
TEST_F(ServerArchive, ADownServerWarnsWhileTheOthersList) {
  durable_run("e2", "printf 'hello\\n'");
  const std::string durable = "ssh--" + scope(kServer) + "--e2";
  // A durable record of the conversation for the down server as well, so
  // that its archive is asked too.
  testing::write_text(home_ / "ssh-executions" / scope(kDown) / "r.json", json{{"sessionId", session_}}.dump());

  const auto down = pane(kDown, body("list"));
  ASSERT_FALSE(down.has_value());
  const std::string& error = down.error().message;
  const auto split = error.find("；");
  ASSERT_NE(split, std::string::npos) << error;
  EXPECT_FALSE(error.substr(0, split).empty());
  EXPECT_FALSE(error.substr(split + std::string("；").size()).empty()) << error;

  const json item = archived(durable);
  EXPECT_EQ(item["state"], "complete");
  const auto list = pane(kServer, body("list"));
  ASSERT_THAT(list, Succeeds());
  EXPECT_THAT(ids_of(*list), ::testing::ElementsAre(durable));
}

}  // namespace
}  // namespace zelqa::research
