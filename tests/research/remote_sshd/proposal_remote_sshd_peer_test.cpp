/*
 * Runs the proposal worker's "remote" action against a live sshd peer and checks what comes back
 * and what is left on disk. The host entry goes under a temporary root and its password into an
 * in-memory store, both before the worker starts. The test writes the source file straight into
 * the account's home, so the worker's read is what goes through SSH. The returned item, the copy
 * kept under the draft folder and the document parser are then checked against the same bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "research/proposal_document.h"
#include "research/proposal_worker.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/scope_exit.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A result file on the user's server becomes a material that names its
// server and path; a file that is not there is the worker's own error.
TEST(ProposalRemote, ReadsAServerFileThroughTheSshClient) {
  const json facts = testing::ssh_test_facts();
  ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
  const json account = facts["accounts"][0];
  auto peer = testing::SshdPeer::start({.users = {account["user"].get<std::string>()}});
  ASSERT_TRUE(peer) << peer.error().message;
  testing::TempDir temp;
  const fs::path root = temp / "account";
  fs::create_directories(root / "proposal-drafts" / "key");
  // The id "peer" ties three places together: this host entry, the stored secret and the request's
  // serverId.
  const std::vector hosts{(*peer)->registered_host("peer", "测试服务器", account["user"])};
  ASSERT_THAT(remote::connection::save_ssh_hosts(root, hosts), testing::Succeeds());
  os::MemoryCredentialStore store;
  ASSERT_THAT(remote::connection::store_ssh_secret(
                  store, "peer", {.password = account["password"], .private_key = "", .passphrase = ""}),
              testing::Succeeds());

  // The account's home is outside the temporary directory, so the name takes 12 hex digits from
  // the hash of that directory's path to keep runs apart.
  const std::string name = "proposal-remote-" + base::sha256_hex(temp.path().string()).substr(0, 12) + ".csv";
  const fs::path on_server = fs::path(account["home"].get<std::string>()) / name;
  const std::string content = "gene,log2FC\nTP53,2.5\n";
  testing::write_text(on_server, content);
  // Mode 0644: the test process writes the file, so the account that signs in may have to read it
  // through the group or others bit.
  fs::permissions(on_server, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read);
  // Set before the assertions below, so the file also goes when one of them returns early.
  testing::ScopeExit remove_file([&] { fs::remove(on_server); });

  ProposalWorkerSetup setup;
  setup.node = ZELQA_PROPOSAL_NODE;
  setup.worker_script = ZELQA_PROPOSAL_WORKER_SCRIPT;
  setup.ssh_runtime = ZELQA_SSH_RUNTIME_DIR;
  setup.store = &store;
  const fs::path folder = root / "proposal-drafts" / "key";
  const json body = {{"project", temp.path().string()}, {"role", "result"}, {"serverId", "peer"},
                     {"remotePath", on_server.string()}, {"depth", 0}, {"maximum", 1'000'000}};
  auto item = run_proposal_worker(setup, root, folder, "remote", body);
  ASSERT_THAT(item, testing::Succeeds());
  // The text loses its final newline, while the digest and the stored copy below cover the full
  // content.
  EXPECT_EQ((*item)["text"], "gene,log2FC\nTP53,2.5");
  EXPECT_EQ((*item)["role"], "result");
  EXPECT_EQ((*item)["digest"], base::sha256_hex(content));
  EXPECT_EQ((*item)["remote"], json({{"path", on_server.string()}, {"server", "测试服务器"}, {"serverId", "peer"}}));
  EXPECT_EQ(testing::read_text(folder / "sources" / (base::sha256_hex(content) + ".bin")), content);
  // The smallest document around the item, to show that the parser accepts the worker's output as
  // a material.
  json document = {{"version", 1}, {"topic", ""}, {"title", ""}, {"requirements", json::array()},
                   {"outline", json::array()}, {"basisConfirmed", false}, {"outlineStale", false},
                   {"materials", json::array({*item})}};
  EXPECT_THAT(parse_proposal(document), testing::Succeeds());

  // Only the path differs from the request that succeeded, so the error can come from nothing
  // else.
  json missing = body;
  missing["remotePath"] = on_server.string() + ".missing";
  EXPECT_THAT(run_proposal_worker(setup, root, folder, "remote", missing),
              testing::FailsWith(::testing::Eq("服务器文件无法读取")));
  // The worker's request carried the password; nothing it wrote holds it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_THAT(testing::read_text(entry.path()),
                ::testing::Not(::testing::HasSubstr(account["password"].get<std::string>())))
        << entry.path();
  }
}

}  // namespace
}  // namespace zelqa::research
