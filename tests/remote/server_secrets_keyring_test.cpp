#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/credential_store.h"
#include "os/secret_service_store.h"
#include "peers/keyring_suite.h"
#include "platform/scheduling_nodes.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using records::Secret;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

constexpr std::string_view kId = "7c1e9b42-05d3-4f8a-a6b1-2d3e4f5a6b7c";

// A secret over three entries, with characters of two and three bytes.
Secret large_secret() {
  std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 60; ++i) key += fmt::format("b3Blbn{:02}密钥é{}\n", i, std::string(20, 'A'));
  key += "-----END OPENSSH PRIVATE KEY-----\n";
  return Secret{"口令 pass\"word", key, "短语"};
}

class ServerSecretsKeyringTest : public testing::KeyringSuite {};

// Through the real Secret Service: a secret over several entries loads back
// byte for byte; a new save replaces it and its old pieces are gone; removal
// leaves no entry, and loading then answers that nothing is saved.
TEST_F(ServerSecretsKeyringTest, StoresLoadsAndRemoves) {
  os::CredentialStore& store = *store_;
  const Secret first = large_secret();
  ASSERT_THAT(store_ssh_secret(store, kId, first), Succeeds());
  EXPECT_THAT(load_ssh_secret(store, kId), HoldsValue(first));
  const auto main = store.read(kSshSecretService, kId);
  ASSERT_TRUE(main && *main);
  const auto parts = records::secret_parts_from_text(**main);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->count, 3u);

  const Secret second{"new", "", ""};
  ASSERT_THAT(store_ssh_secret(store, kId, second), Succeeds());
  EXPECT_THAT(load_ssh_secret(store, kId), HoldsValue(second));
  for (std::uint64_t n = 0; n < parts->count; ++n) {
    EXPECT_THAT(store.read(kSshSecretService, fmt::format("{}-{}-{}", kId, parts->revision, n)),
                HoldsValue(std::optional<std::string>()));
  }

  ASSERT_THAT(remove_ssh_secret(store, kId), Succeeds());
  EXPECT_THAT(store.read(kSshSecretService, kId), HoldsValue(std::optional<std::string>()));
  EXPECT_THAT(load_ssh_secret(store, kId), FailsWith(Eq("服务器凭据未保存，请编辑服务器重新填写")));
  EXPECT_THAT(remove_ssh_secret(store, kId), Succeeds());
}

// A second process (as the tool server will be) reads the secret that this
// one stored.
TEST_F(ServerSecretsKeyringTest, AnotherProcessReadsIt) {
  const Secret secret = large_secret();
  ASSERT_THAT(store_ssh_secret(*store_, kId, secret), Succeeds());
  zelqa::testing::ProcessOptions options;
  options.env["ZELQA_TEST_SSH_SECRET"] = *records::secret_to_text(secret);
  const auto run = zelqa::testing::run_process(
      {fs::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=ServerSecretsKeyringChild.DISABLED_LoadsTheStoredSecret", "--gtest_also_run_disabled_tests"},
      options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("[  PASSED  ] 1 test"));
  ASSERT_THAT(remove_ssh_secret(*store_, kId), Succeeds());
}

// The helper of the test above, in a process of its own on the same bus.
TEST(ServerSecretsKeyringChild, DISABLED_LoadsTheStoredSecret) {
  const char* expected = std::getenv("ZELQA_TEST_SSH_SECRET");
  ASSERT_NE(expected, nullptr);
  const auto secret = records::secret_from_text(expected);
  ASSERT_TRUE(secret.has_value());
  EXPECT_THAT(load_ssh_secret(os::credential_store(), kId), HoldsValue(*secret));
}

// Saves through the registry with a password and with a pass-phrase-protected
// key put the credentials into the Secret Service only: no file under the
// account home holds any of them.
TEST_F(ServerSecretsKeyringTest, RegistryKeepsSecretsOutOfFiles) {
  zelqa::testing::TempDir home;
  ServerRegistry registry(home.path(), *store_, platform::platform_api_scheduling_nodes);
  const std::string password = "kr-password-5e2b";
  const std::string key_body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAE-kr";
  const std::string passphrase = "kr-phrase-91d0";
  const auto with_password =
      registry.ssh_host_save({{}, "一", "10.0.0.1", 22, "lin", "password", password, {}, {}});
  ASSERT_TRUE(with_password.has_value()) << with_password.error().message;
  const auto with_key = registry.ssh_host_save({{},
                                                "二",
                                                "10.0.0.2",
                                                22,
                                                "lin",
                                                "key",
                                                {},
                                                "-----BEGIN KEY-----\n" + key_body + "\n",
                                                passphrase});
  ASSERT_TRUE(with_key.has_value()) << with_key.error().message;
  EXPECT_THAT(load_ssh_secret(*store_, with_key->back().id),
              HoldsValue(Secret{"", "-----BEGIN KEY-----\n" + key_body + "\n", passphrase}));

  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string text = zelqa::testing::read_text(entry.path());
    for (const std::string& secret : {password, key_body, passphrase}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds a secret";
    }
  }
  for (const auto& host : *with_key) ASSERT_TRUE(registry.ssh_host_remove(host.id).has_value());
  EXPECT_THAT(load_ssh_hosts(home.path()), HoldsValue(::testing::IsEmpty()));
}

}  // namespace
}  // namespace zelqa::remote::connection
