// Dispatch end to end: both accounts of the SSH tests' fixture are servers of
// one desktop, reached through the installed SSH client script run by the
// program's Node against the sshd peer. Each runs the real runner (installed
// by the first request), the metrics probe measures them, and the relay
// copies the input from one to the other. The runners live in the accounts'
// real homes, so the tests hold the lock on the second one (which the other
// runner tests share) and remove the program's folder when they end. This machine may have Slurm's
// programs for the cluster tests; sshd runs in a mount namespace of the test's own where they are
// covered, so both runners see the standalone servers the user confirmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/uuid.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/compute/operation_guard.h"
#include "remote/compute/runner_request.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/transfers/dispatch.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kBusy[] = "srv-busy";
constexpr char kIdle[] = "srv-idle";
const std::string kAccountRef(64, 'd');

// Gives `path` and everything beneath it to the owner of `home`.
void give(const fs::path& path, const fs::path& home) {
  struct stat owner {};
  ASSERT_EQ(::stat(home.c_str(), &owner), 0);
  ASSERT_EQ(::lchown(path.c_str(), owner.st_uid, owner.st_gid), 0);
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), owner.st_uid, owner.st_gid), 0);
  }
}

struct Account {
  std::string server;
  json facts;
  fs::path home() const { return facts["home"].get<std::string>(); }
  fs::path runner_root() const {
    return home() / "zelqa" / ".servers" / testing::runner_server_key();
  }
};

class DispatchAcrossAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    busy_ = {kBusy, facts["accounts"][0]};
    idle_ = {kIdle, facts["accounts"][1]};
    const auto hidden = testing::hide_cluster_programs();
    ASSERT_TRUE(hidden) << hidden.error().message;
    for (const Account* account : {&busy_, &idle_}) fs::remove_all(account->home() / "zelqa");
    auto peer = testing::SshdPeer::start({.users = {busy_.facts["user"].get<std::string>(),
                                                    idle_.facts["user"].get<std::string>()}});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    home_ = temp_ / "account";
    ASSERT_TRUE(save_ssh_hosts(
        home_, std::vector{peer_->registered_host(kBusy, "busy", busy_.facts["user"]),
                           peer_->registered_host(kIdle, "idle", idle_.facts["user"])}));
    for (const Account* account : {&busy_, &idle_}) {
      ASSERT_TRUE(store_ssh_secret(
          store_, account->server,
          {.password = account->facts["password"], .private_key = "", .passphrase = ""}));
    }
    servers_ = std::make_unique<Servers>(ServersSetup{
        .home = home_, .node = ZELQA_SSH_NODE, .script = ZELQA_SSH_CLIENT, .store = &store_});
    tag_ = "dispatch-" + base::new_uuid_text().substr(0, 8);
    data_ = busy_.home() / tag_;
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    for (const Account* account : {&busy_, &idle_}) fs::remove_all(account->home() / "zelqa");
    fs::remove_all(data_);
  }

  // One runner operation for the user, as the personal-compute operation
  // sends it.
  base::Result<json> runner(std::string_view server, std::string_view operation, const json& body) {
    return compute::call_runner(
        compute::runner_links(*servers_), server,
        {.action = std::string(operation), .body = body, .account_ref = kAccountRef});
  }
  json must_run(std::string_view server, std::string_view operation, const json& body) {
    auto answer = runner(server, operation, body);
    EXPECT_THAT(answer, testing::Succeeds()) << server << " " << operation;
    return answer ? *answer : json();
  }

  transfers::DispatchContext context() {
    const auto operation = [this](std::string_view server, std::string_view name,
                                  const json& body) { return runner(server, name, body); };
    return {.transfer = {.servers = *servers_,
                         .running = running_,
                         .export_archive =
                             [operation](std::string_view server, const json& source) {
                               return operation(server, "export", source);
                             },
                         .runner_operation = operation}};
  }

  // A prepared Conda environment in the account's runner root, as the
  // environment preparation leaves one; the same digits on every server.
  void conda_environment(const Account& account, const std::string& digits) {
    const fs::path folder = account.runner_root() / "conda-environments" / digits;
    const fs::path prefix = folder / "opt" / "conda";
    fs::create_directories(prefix / "conda-meta");
    fs::create_directories(prefix / "bin");
    testing::write_text(prefix / "conda-meta" / "history", "==> create <==\n");
    const std::string package = R"({"name": "tool", "version": "1.0"})";
    testing::write_text(prefix / "conda-meta" / "tool-1.0-0.json", package);
    const std::string explicit_list = "@EXPLICIT\nhttps://conda.example/tool-1.0-0.conda\n";
    testing::write_text(folder / "explicit.txt", explicit_list);
    const std::string digest =
        base::sha256_hex(std::string("tool-1.0-0.json") + '\0' + base::sha256_hex(package) + "\n");
    testing::write_text(folder / "ready.json", json{{"execution", "direct-v1"},
                                                    {"generation", 1},
                                                    {"id", "conda:" + digits},
                                                    {"lockSha256", base::sha256_hex(explicit_list)},
                                                    {"packageDigest", digest}}
                                                   .dump());
    const fs::path environments = account.runner_root() / "conda-environments";
    ::chmod(environments.c_str(), 0700);
    give(environments, account.home());
  }

  // Both servers confirmed standalone, with the environment approved; the
  // busy one holds the input data and runs a long task.
  std::string prepare_servers() {
    const std::string digits = base::sha256_hex(tag_);
    const std::string image = "conda:" + digits;
    for (const Account* account : {&busy_, &idle_}) {
      must_run(
          account->server, "server_placement",
          {{"confirmation", {{"source", "user"}, {"text", "独立服务器"}}}, {"mode", "standalone"}});
      conda_environment(*account, digits);
    }
    fs::create_directories(data_);
    testing::write_text(data_ / "reads.fq", "@r1\nACGT\n+\nIIII\n");
    give(data_, busy_.home());
    must_run(kBusy, "configure", {{"images", {image}}, {"sources", {{"reads", data_.string()}}}});
    must_run(kIdle, "configure", {{"images", {image}}});
    must_run(kBusy, "submit",
             {{"argv", {"sleep", "600"}},
              {"cpu", 1},
              {"id", tag_ + "-long"},
              {"image", image},
              {"memoryMb", 128},
              {"timeoutSeconds", 900}});
    return image;
  }

  Account busy_;
  Account idle_;
  std::unique_ptr<testing::SshdPeer> peer_;
  testing::TempDir temp_;
  fs::path home_;
  os::MemoryCredentialStore store_;
  std::unique_ptr<Servers> servers_;
  compute::RunningOperations running_;
  std::string tag_;
  fs::path data_;
};

// The server without active tasks is chosen over the one running a task,
// the input on the busy server is copied to it by a transfer, and the task
// is submitted there naming the copy; it runs and settles. The same request
// again submits to the same server, which answers it as reused.
TEST_F(DispatchAcrossAccounts, LessLoadedServerReceivesTheInputAndTheTask) {
  const std::string image = prepare_servers();
  const json spec = {{"argv", {"true"}},    {"context", nullptr},   {"cpu", 1},
                     {"id", tag_},          {"image", image},       {"memoryMb", 128},
                     {"sourceHost", kBusy}, {"sources", {"reads"}}, {"timeoutSeconds", 60}};

  const auto answer = transfers::dispatch_schedule(context(), {kBusy, kIdle}, spec);
  ASSERT_THAT(answer, testing::Succeeds());
  // What each server's runner held when the choice went wrong says why.
  ASSERT_EQ((*answer)["host"], kIdle) << answer->dump() << "\n"
                                      << must_run(kBusy, "jobs", json::object()).dump() << "\n"
                                      << must_run(kIdle, "jobs", json::object()).dump();
  EXPECT_EQ((*answer)["job"], (json{{"id", tag_}}));
  EXPECT_EQ((*answer)["excluded"], json::array());

  const json record = json::parse(testing::read_text(home_ / "ssh-dispatch" / (tag_ + ".json")));
  ASSERT_TRUE(record.contains("transfers") && record["transfers"].contains("reads") &&
              record["transfers"]["reads"].is_string())
      << record.dump();
  const std::string copy = "import_" + record["transfers"]["reads"].get<std::string>();
  json submitted = spec;
  submitted["sources"] = json::array({copy});
  submitted["mounts"] = {{"reads", copy}};
  EXPECT_EQ(record, (json{{"host", kIdle},
                          {"original", spec},
                          {"spec", submitted},
                          {"transfers", record["transfers"]}}));

  // The copy is registered on the chosen server with the same bytes.
  const json status = must_run(kIdle, "status", json::object());
  ASSERT_TRUE(status["sources"][copy].is_string()) << status.dump();
  const fs::path received = status["sources"][copy].get<std::string>();
  EXPECT_EQ(testing::read_text(received / "reads.fq"), testing::read_text(data_ / "reads.fq"));

  // The chosen server's runner holds the task with the spec naming the copy,
  // and runs it to its end.
  json settled;
  ASSERT_TRUE(testing::eventually([&] {
    for (const json& job : must_run(kIdle, "jobs", json::object())) {
      if (job["id"] == tag_ && job["state"] != "queued" && job["state"] != "running") {
        settled = job;
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(settled["state"], "succeeded") << settled.dump();
  EXPECT_EQ(settled["spec"], submitted);

  const auto again = transfers::dispatch_schedule(context(), {kBusy}, spec);
  EXPECT_THAT(again, testing::HoldsValue(json{{"excluded", json::array()},
                                              {"host", kIdle},
                                              {"job", {{"id", tag_}, {"reused", true}}}}));
}

}  // namespace
}  // namespace zelqa::remote::connection
