// The connection object of a registered server, from "ssh/hosts.json" and the
// credential store.
#include "remote/connection/ssh_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "os/memory_credential_store.h"
#include "records/ssh_host.h"
#include "records/ssh_secret.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;
using testing::FailsWith;
using testing::HoldsValue;
using ::testing::Eq;

// Default host key of every record built below, and the exact text expected back under "hostKey",
// so the connection must carry it unaltered.
constexpr char kHostKey[] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyOfTheTestServer";

// Only the id, the auth kind and the host key vary. The fingerprint stays set even when the host
// key is passed as nullopt, so such a record counts as unconfirmed for its missing key alone.
records::Host host(std::string id, std::string auth, std::optional<std::string> host_key = kHostKey) {
  return {.id = std::move(id), .name = "算力", .host = "10.1.2.3", .port = 2222, .username = "lin",
          .worker_node_id = std::nullopt, .auth = std::move(auth), .selected = false,
          .fingerprint = "SHA256:abc", .host_key = std::move(host_key)};
}

class SshConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(save_ssh_hosts(home(), std::vector{host("pw", "password"), host("key", "key"),
                                                   host("untrusted", "password", std::nullopt),
                                                   host("nosecret", "password"), host("broken", "key"),
                                                   host("partial", "key")}));
    // Both credentials are filled in for "pw" and for "key", so the tests can tell choosing by
    // auth kind from merely passing on whatever is stored.
    ASSERT_TRUE(store_ssh_secret(store_, "pw", {.password = "hunter2", .private_key = "kept beside", .passphrase = ""}));
    ASSERT_TRUE(store_ssh_secret(store_, "key", {.password = "old", .private_key = "-----KEY-----", .passphrase = "pp"}));
    ASSERT_TRUE(store_ssh_secret(store_, "untrusted", {.password = "x", .private_key = "", .passphrase = ""}));
    // Written straight to the store, because store_ssh_secret would produce a well-formed entry.
    ASSERT_TRUE(store_.write(kSshSecretService, "broken", "not a secret"));
    // The main entry announces two pieces, but only piece 0 is written, under id, revision and
    // index. The load finds no "partial-r1-1" and reports the secret as incomplete.
    ASSERT_TRUE(store_.write(kSshSecretService, "partial", R"({"revision":"r1","count":2})"));
    ASSERT_TRUE(store_.write(kSshSecretService, "partial-r1-0", "{\"password\""));
  }

  std::filesystem::path home() const { return temp_.path(); }

  testing::TempDir temp_;
  os::MemoryCredentialStore store_;
};

// The credential of the server's kind is sent, the other is null, and the
// passphrase is always a text.
TEST_F(SshConnectionTest, CredentialOfTheServersKind) {
  EXPECT_THAT(ssh_connection_for(store_, home(), "pw"),
              HoldsValue(Eq(json{{"host", "10.1.2.3"}, {"port", 2222}, {"username", "lin"}, {"hostKey", kHostKey},
                                 {"password", "hunter2"}, {"privateKey", nullptr}, {"passphrase", ""}})));
  EXPECT_THAT(ssh_connection_for(store_, home(), "key"),
              HoldsValue(Eq(json{{"host", "10.1.2.3"}, {"port", 2222}, {"username", "lin"}, {"hostKey", kHostKey},
                                 {"password", nullptr}, {"privateKey", "-----KEY-----"}, {"passphrase", "pp"}})));
  const auto port = (*ssh_connection_for(store_, home(), "pw"))["port"];
  EXPECT_TRUE(port.is_number());
}

// Each failure gives its own text; the secret is not read before the record
// is found and trusted.
TEST_F(SshConnectionTest, FailureTexts) {
  // "PW" differs from the registered "pw" only in case, so ids must match exactly.
  const struct {
    const char* id;
    std::string text;
  } rows[] = {
      {"nobody", "服务器不存在"},
      {"PW", "服务器不存在"},
      {"untrusted", "请先确认服务器主机指纹"},
      {"nosecret", "服务器凭据未保存，请编辑服务器重新填写"},
      {"broken", "服务器凭据无效"},
      {"partial", "服务器凭据不完整"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    EXPECT_THAT(ssh_connection_for(store_, home(), row.id), FailsWith(Eq(row.text)));
  }
  // With no entry readable, "untrusted" still gets the host key text, which shows that the trust
  // check comes before the secret is read. "pw" passes that check and then fails at the store,
  // with the same text as a secret that was never saved.
  store_.set_unreachable(true);
  EXPECT_THAT(ssh_connection_for(store_, home(), "untrusted"), FailsWith(Eq("请先确认服务器主机指纹")));
  EXPECT_THAT(ssh_connection_for(store_, home(), "pw"), FailsWith(Eq("服务器凭据未保存，请编辑服务器重新填写")));
}

// An unreadable list passes its own text through.
TEST_F(SshConnectionTest, CorruptListPassesItsText) {
  // Replaces the list saved by SetUp while the secret of "pw" stays in the store, so the error can
  // only come from reading the list.
  testing::write_text(home() / "ssh" / "hosts.json", "{not a list");
  EXPECT_THAT(ssh_connection_for(store_, home(), "pw"), FailsWith(Eq(std::string(kHostsCorruptText))));
}

}  // namespace
}  // namespace zelqa::remote::connection
