#include "remote/connection/server_registry.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/memory_credential_store.h"
#include "platform/scheduling_nodes.h"
#include "remote/connection/server_secrets.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using records::Draft;
using records::Host;
using records::Secret;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::read_text;
using ::zelqa::testing::Succeeds;
using ::zelqa::testing::write_text;

const std::string kFields = "请填写名字、用户名和有效端口";
const std::string kBadHost = "请填写有效 IP 或主机名，不包含协议或路径";
const std::string kNoServer = "服务器不存在";
const std::string kNoCredential = "请填写所选认证方式的密码或私钥";
const std::string kBadHostKey = "主机指纹无效";
const std::string kUntrusted = "请先测试连接并确认主机指纹";
const std::string kCorrupt = "服务器列表文件损坏，请勿覆盖原文件";

const std::string kHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHostKeyText";

Draft password_draft(std::string name = "计算节点", std::string host = "10.0.0.5") {
  return Draft{{}, std::move(name), std::move(host), 22, "lin", "password", "s3cret pw", {}, {}};
}

class ServerRegistryTest : public ::testing::Test {
 protected:
  ServerRegistryTest() { use_home(home_); }

  // Points the fixture, and a fresh registry over its store, at `home`.
  void use_home(const fs::path& home) {
    home_ = home;
    registry_ = registry_at(home);
  }

  ServerRegistry& registry() { return *registry_; }

  // A registry of `home` over the fixture's store and platform.
  std::unique_ptr<ServerRegistry> registry_at(const fs::path& home) {
    return std::make_unique<ServerRegistry>(
        home, store_, [this](std::string_view url) -> base::Result<nlohmann::json> {
          ++platform_calls_;
          platform_urls_.emplace_back(url);
          return platform_answer_;
        });
  }

  fs::path home() const { return home_; }
  fs::path hosts_file() const { return home_ / "ssh" / "hosts.json"; }

  // Saves and answers the saved record (the last in the list).
  Host save(const Draft& draft) {
    auto saved = registry().ssh_host_save(draft);
    EXPECT_TRUE(saved.has_value()) << saved.error().message;
    return saved && !saved->empty() ? saved->back() : Host{};
  }

  // A server that is trusted, selected and bound to a node.
  Host selected_server() {
    const Host saved = save(password_draft());
    EXPECT_TRUE(registry().ssh_host_trust(saved.id, kHostKey, "SHA256:abc").has_value());
    EXPECT_TRUE(registry().ssh_host_bind_node(saved.id, std::string("node-1")).has_value());
    auto selected = registry().ssh_host_select(saved.id, true);
    EXPECT_TRUE(selected.has_value());
    return *find_record_by_key(*selected, saved.id);
  }

  ::zelqa::testing::TempDir temp_;
  fs::path home_ = temp_.path();
  os::MemoryCredentialStore store_;
  int platform_calls_ = 0;
  std::vector<std::string> platform_urls_;
  base::Result<nlohmann::json> platform_answer_ = nlohmann::json::array();
  std::unique_ptr<ServerRegistry> registry_;
};

// Without an "ssh" folder the list is empty; the first save creates the
// folder and the file, gives the server a fresh lower-case UUID, trims its
// texts and stores the secret, not the file.
TEST_F(ServerRegistryTest, FirstSave) {
  EXPECT_THAT(load_ssh_hosts(home()), HoldsValue(IsEmpty()));
  EXPECT_FALSE(fs::exists(temp_ / "ssh"));
  auto draft = password_draft("  计算节点 ");
  draft.username = " lin\t";
  const Host saved = save(draft);
  EXPECT_THAT(saved.id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(saved, (Host{saved.id, "计算节点", "10.0.0.5", 22, "lin", {}, "password", false, {}, {}}));
  EXPECT_THAT(load_ssh_hosts(home()), HoldsValue(ElementsAre(saved)));
  EXPECT_THAT(load_ssh_secret(store_, saved.id), HoldsValue(Secret{"s3cret pw", "", ""}));
  EXPECT_THAT(read_text(hosts_file()), ::testing::StartsWith("[\n  {\n    \"id\": "));
  EXPECT_FALSE(fs::exists(temp_ / "ssh" / "hosts.tmp"));
}

// The save's checks, in order, each refusing before anything is written.
TEST_F(ServerRegistryTest, SaveValidation) {
  const std::string forty = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "服";
    return s;
  }();
  struct Case {
    std::string name;
    std::function<void(Draft&)> change;
    std::optional<std::string> error;  // none: accepted
  };
  const std::vector<Case> cases = {
      {"name of 40 Chinese characters (120 bytes)", [&](Draft& d) { d.name = forty; }, std::nullopt},
      {"name of 41 Chinese characters", [&](Draft& d) { d.name = forty + "服"; }, kFields},
      {"name of spaces", [](Draft& d) { d.name = "   "; }, kFields},
      {"port 0", [](Draft& d) { d.port = 0; }, kFields},
      {"empty user name", [](Draft& d) { d.username = " "; }, kFields},
      {"user name of 128 bytes", [](Draft& d) { d.username = std::string(128, 'u'); }, std::nullopt},
      {"user name of 129 bytes", [](Draft& d) { d.username = std::string(129, 'u'); }, kFields},
      {"host with a leading space", [](Draft& d) { d.host = " 10.0.0.5"; }, kBadHost},
      {"host with a user part", [](Draft& d) { d.host = "lin@10.0.0.5"; }, kBadHost},
      {"host with a scheme", [](Draft& d) { d.host = "ssh://10.0.0.5"; }, kBadHost},
      {"host with a path", [](Draft& d) { d.host = "example.org/x"; }, kBadHost},
      {"host with a shell character", [](Draft& d) { d.host = "h;reboot"; }, kBadHost},
      {"empty host", [](Draft& d) { d.host = ""; }, kBadHost},
      {"host of 254 bytes", [](Draft& d) { d.host = std::string(254, 'h'); }, kBadHost},
      {"host of 253 bytes", [](Draft& d) { d.host = std::string(253, 'h'); }, std::nullopt},
      {"IPv6 address", [](Draft& d) { d.host = "fe80::1"; }, std::nullopt},
      {"name with dots and underscores", [](Draft& d) { d.host = "gpu_01.lab.example"; }, std::nullopt},
      {"auth in capitals", [](Draft& d) { d.auth = "Password"; }, "认证方式无效"},
      {"password auth without password", [](Draft& d) { d.password.reset(); }, kNoCredential},
      {"password auth with an empty password", [](Draft& d) { d.password = ""; }, kNoCredential},
      {"key auth with a blank key", [](Draft& d) { d.auth = "key"; d.private_key = " \n"; }, kNoCredential},
      {"an id of no server", [](Draft& d) { d.id = "no-such-id"; }, kNoServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::zelqa::testing::TempDir home;
    store_.clear();
    Draft draft = password_draft();
    c.change(draft);
    const auto saved = registry_at(home.path())->ssh_host_save(draft);
    if (c.error) {
      EXPECT_THAT(saved, FailsWith(Eq(*c.error)));
      EXPECT_FALSE(fs::exists(home / "ssh"));
      EXPECT_EQ(store_.size(), 0u);
    } else {
      EXPECT_THAT(saved, HoldsValue(::testing::SizeIs(1)));
    }
  }
}

// What an edit keeps: key, fingerprint and binding belong to the endpoint
// (host and port); the selection also to user name and auth; every edit
// moves the server to the end of the list.
TEST_F(ServerRegistryTest, EditsKeepOrDropTrust) {
  struct Case {
    std::string name;
    std::function<void(Draft&)> change;
    bool keeps_key;
    bool keeps_selection;
  };
  const std::vector<Case> cases = {
      {"name only", [](Draft& d) { d.name = "新名字"; }, true, true},
      {"secret only", [](Draft& d) { d.password = "new pw"; }, true, true},
      {"user name", [](Draft& d) { d.username = "root"; }, true, false},
      {"auth", [](Draft& d) { d.auth = "key"; d.private_key = "-----BEGIN KEY-----\nk\n"; }, true, false},
      {"port", [](Draft& d) { d.port = 2222; }, false, false},
      {"host", [](Draft& d) { d.host = "10.0.0.6"; }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::zelqa::testing::TempDir case_home;
    use_home(case_home.path());
    const Host before = selected_server();
    save(password_draft("其他", "10.0.0.9"));
    Draft draft = password_draft();
    draft.id = before.id;
    draft.password.reset();
    c.change(draft);
    const auto edited = registry().ssh_host_save(draft);
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    ASSERT_EQ(edited->size(), 2u);
    const Host& after = edited->back();
    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.host_key, c.keeps_key ? before.host_key : std::nullopt);
    EXPECT_EQ(after.fingerprint, c.keeps_key ? before.fingerprint : std::nullopt);
    EXPECT_EQ(after.worker_node_id, c.keeps_key ? before.worker_node_id : std::nullopt);
    EXPECT_EQ(after.selected, c.keeps_selection);
  }
}

// How a save merges the stored secret: an empty or absent password keeps the
// stored one, switching to a key keeps the password beside it, a present
// pass phrase replaces even when empty, a blank key keeps the stored key.
TEST_F(ServerRegistryTest, SecretMerge) {
  const Host saved = save(password_draft());
  Draft edit = password_draft();
  edit.id = saved.id;
  edit.password = "";
  save(edit);
  EXPECT_THAT(load_ssh_secret(store_, saved.id), HoldsValue(Secret{"s3cret pw", "", ""}));

  edit.auth = "key";
  edit.private_key = "  -----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n";
  edit.passphrase = "phrase";
  save(edit);
  EXPECT_THAT(load_ssh_secret(store_, saved.id),
              HoldsValue(Secret{"s3cret pw", "  -----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", "phrase"}));

  edit.private_key = "   ";
  edit.passphrase = "";
  save(edit);
  EXPECT_THAT(load_ssh_secret(store_, saved.id),
              HoldsValue(Secret{"s3cret pw", "  -----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n", ""}));

  // With the main entry deleted by hand, an edit starts from an empty secret.
  ASSERT_THAT(remove_ssh_secret(store_, saved.id), Succeeds());
  edit.private_key.reset();
  EXPECT_THAT(registry().ssh_host_save(edit), FailsWith(Eq(kNoCredential)));
  edit.auth = "password";
  edit.password = "fresh";
  save(edit);
  EXPECT_THAT(load_ssh_secret(store_, saved.id), HoldsValue(Secret{"fresh", "", ""}));
}

// A secret that cannot be stored leaves the old list; a list that cannot be
// written after the secret was stored answers the system's error, and the
// new secret is in force; a list that cannot be read stores nothing.
TEST_F(ServerRegistryTest, SaveFailures) {
  const Host saved = save(password_draft());
  const std::string file = read_text(hosts_file());
  Draft edit = password_draft("改名");
  edit.id = saved.id;
  edit.password = "second";
  store_.fail_nth_write(1);
  EXPECT_THAT(registry().ssh_host_save(edit), FailsWith(Eq("保存 SSH 凭据失败")));
  EXPECT_EQ(read_text(hosts_file()), file);
  EXPECT_THAT(load_ssh_secret(store_, saved.id), HoldsValue(Secret{"s3cret pw", "", ""}));

  // The list cannot be written (its temporary's place is taken): the old
  // list stays and the new secret is in force.
  fs::create_directories(home() / "ssh" / "hosts.tmp" / "taken");
  EXPECT_THAT(registry().ssh_host_save(edit), FailsWith(HasSubstr("hosts.tmp")));
  EXPECT_EQ(read_text(hosts_file()), file);
  EXPECT_THAT(load_ssh_secret(store_, saved.id), HoldsValue(Secret{"second", "", ""}));

  // A list that cannot be read refuses the save before any secret is stored.
  fs::remove_all(home() / "ssh");
  fs::create_directories(hosts_file() / "blocked");
  store_.clear();
  EXPECT_THAT(registry().ssh_host_save(password_draft()), FailsWith(HasSubstr("os error")));
  EXPECT_EQ(store_.size(), 0u);
}

// Trust checks the key's length and the fingerprint's exact prefix, replaces
// an earlier key and clears the selection; selecting needs a key, clearing
// never does.
TEST_F(ServerRegistryTest, TrustAndSelect) {
  const Host server = selected_server();
  struct Case {
    std::string name;
    std::string key;
    std::string fingerprint;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"key of 19 bytes", std::string(19, 'k'), "SHA256:x", kBadHostKey},
      {"key of 20 bytes", std::string(20, 'k'), "SHA256:x", std::nullopt},
      {"key of 16384 bytes", std::string(16384, 'k'), "SHA256:x", std::nullopt},
      {"key of 16385 bytes", std::string(16385, 'k'), "SHA256:x", kBadHostKey},
      {"lower-case prefix", kHostKey, "sha256:x", kBadHostKey},
      {"MD5 fingerprint", kHostKey, "MD5:aa:bb", kBadHostKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trusted = registry().ssh_host_trust(server.id, c.key, c.fingerprint);
    if (c.error) {
      EXPECT_THAT(trusted, FailsWith(Eq(*c.error)));
    } else {
      ASSERT_TRUE(trusted.has_value());
      EXPECT_EQ(trusted->at(0).host_key, c.key);
      EXPECT_EQ(trusted->at(0).fingerprint, c.fingerprint);
      EXPECT_FALSE(trusted->at(0).selected);
    }
  }
  EXPECT_THAT(registry().ssh_host_trust("other", kHostKey, "SHA256:x"), FailsWith(Eq(kNoServer)));

  const Host fresh = save(password_draft("新", "10.1.1.1"));
  EXPECT_THAT(registry().ssh_host_select(fresh.id, true), FailsWith(Eq(kUntrusted)));
  EXPECT_THAT(registry().ssh_host_select(fresh.id, false), Succeeds());
  EXPECT_THAT(registry().ssh_host_select(server.id, true), Succeeds());
  EXPECT_THAT(registry().ssh_host_select("other", false), FailsWith(Eq(kNoServer)));
  const auto loaded = load_ssh_hosts(home());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_TRUE(find_record_by_key(*loaded, server.id)->selected);
  EXPECT_FALSE(find_record_by_key(*loaded, fresh.id)->selected);
}

// Removing drops the record and its credential entries, also when the
// entries are already gone; an unknown id changes nothing.
TEST_F(ServerRegistryTest, Remove) {
  const Host first = save(password_draft("一"));
  const Host second = save(password_draft("二"));
  EXPECT_THAT(registry().ssh_host_remove("other"), FailsWith(Eq(kNoServer)));
  EXPECT_THAT(registry().ssh_host_remove(first.id), HoldsValue(ElementsAre(second)));
  EXPECT_THAT(store_.entries("Kavrel SSH"), ::testing::Not(::testing::Contains(::testing::Key(::testing::StartsWith(first.id)))));
  EXPECT_THAT(load_ssh_secret(store_, second.id), Succeeds());

  ASSERT_THAT(remove_ssh_secret(store_, second.id), Succeeds());
  EXPECT_THAT(registry().ssh_host_remove(second.id), HoldsValue(IsEmpty()));
  EXPECT_EQ(store_.size(), 0u);
}

// A "hosts.json" that does not read is never rewritten: the list and every
// change answer the same text, and no secret is written.
TEST_F(ServerRegistryTest, CorruptFileRefusesEveryChange) {
  const Host server = selected_server();
  const auto before_entries = store_.entries("Kavrel SSH");
  const std::string corrupt = R"([{"id":"x","port":65536}])";
  write_text(hosts_file(), corrupt);
  Draft edit = password_draft();
  edit.id = server.id;
  EXPECT_THAT(load_ssh_hosts(home()), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(registry().ssh_host_save(password_draft()), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(registry().ssh_host_save(edit), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(registry().ssh_host_trust(server.id, kHostKey, "SHA256:x"), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(registry().ssh_host_select(server.id, false), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(registry().ssh_host_remove(server.id), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(registry().ssh_host_bind_node(server.id, std::nullopt), FailsWith(Eq(kCorrupt)));
  EXPECT_THAT(ssh_hosts_public_json(load_ssh_hosts(home())), FailsWith(Eq(kCorrupt)));
  EXPECT_EQ(read_text(hosts_file()), corrupt);
  EXPECT_EQ(store_.entries("Kavrel SSH"), before_entries);

  // A file that cannot be read at all answers the system's text.
  fs::remove(hosts_file());
  fs::create_directory(hosts_file());
  EXPECT_THAT(load_ssh_hosts(home()), FailsWith(HasSubstr("os error")));
}

// The tool server's memory of the list, asked on every call while the file
// is younger than its settling time (every step here): bytes read again
// that are unchanged give the same list object, without a parse; any other
// bytes (even of the same size, written at once) give their own list; a file
// that does not read is an error, and the list after it is read afresh.
TEST_F(ServerRegistryTest, ListMemoryReusesOnlyUnchangedBytes) {
  save(password_draft("甲机", "10.0.0.5"));
  save(password_draft("乙机", "10.0.0.6"));
  const std::string both = read_text(hosts_file());
  std::string other = both;
  other.replace(other.find("10.0.0.6"), 8, "10.0.0.7");
  HostListMemory memory;
  std::shared_ptr<const HostList> last;
  struct Step {
    const char* name;
    std::optional<std::string> text;  // written before the load; nothing: left as it is
    std::vector<std::string> hosts;   // the addresses the list holds; empty: the load fails
    bool same_object;
  };
  const std::vector<Step> steps = {
      {"first load", std::nullopt, {"10.0.0.5", "10.0.0.6"}, false},
      {"unchanged", std::nullopt, {"10.0.0.5", "10.0.0.6"}, true},
      {"written again with the same bytes", both, {"10.0.0.5", "10.0.0.6"}, true},
      {"another address, same size", other, {"10.0.0.5", "10.0.0.7"}, false},
      {"back to the first bytes", both, {"10.0.0.5", "10.0.0.6"}, false},
      {"corrupt", R"([{"id":"x","port":65536}])", {}, false},
      {"the first bytes after the corrupt file", both, {"10.0.0.5", "10.0.0.6"}, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text) write_text(hosts_file(), *step.text);
    auto loaded = memory.load(home());
    if (step.hosts.empty()) {
      EXPECT_THAT(loaded, FailsWith(Eq(kCorrupt)));
      last.reset();
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    std::vector<std::string> hosts;
    for (const Host& host : **loaded) hosts.push_back(host.host);
    EXPECT_EQ(hosts, step.hosts);
    EXPECT_EQ(*loaded == last, step.same_object);
    last = *loaded;
  }
}

// The agent's view holds the selected servers only, in list order, without
// any secret; with none selected it is [].
TEST_F(ServerRegistryTest, PublicJsonHoldsSelectedOnly) {
  EXPECT_THAT(ssh_hosts_public_json(load_ssh_hosts(home())), HoldsValue(nlohmann::ordered_json::array()));
  save(password_draft("甲", "10.0.0.1"));
  const Host chosen = selected_server();
  save(password_draft("丙", "10.0.0.3"));
  const auto answer = ssh_hosts_public_json(load_ssh_hosts(home()));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, records::hosts_to_json(std::vector<Host>{chosen}));
  EXPECT_THAT(answer->dump(), ::testing::Not(HasSubstr("s3cret")));
}

// Binding checks the node against the platform's list; without a node id it
// clears the binding without asking the platform; the platform's own error
// (signed out: "请先登录平台") is the answer.
TEST_F(ServerRegistryTest, BindToNode) {
  const Host server = save(password_draft());
  platform_answer_ = nlohmann::json::array({{{"id", 7}}, {{"id", "node-2"}}, "node-3"});
  EXPECT_THAT(
      registry().ssh_hosts_bind_to_node(server.id, std::string("node-2"), "https://p.example"),
      HoldsValue(ElementsAre(
          ::testing::Field(&Host::worker_node_id, std::optional<std::string>("node-2")))));
  EXPECT_THAT(platform_urls_, ElementsAre("https://p.example"));
  for (const char* missing : {"7", "node-3", "node-"}) {
    SCOPED_TRACE(missing);
    EXPECT_THAT(registry().ssh_hosts_bind_to_node(server.id, std::string(missing), "u"),
                FailsWith(Eq("计算节点不存在")));
  }
  platform_answer_ = base::fail(std::string(platform::kPlatformSignedOutText));
  EXPECT_THAT(registry().ssh_hosts_bind_to_node(server.id, std::string("node-2"), "u"),
              FailsWith(Eq("请先登录平台")));
  const int asked = platform_calls_;
  EXPECT_THAT(registry().ssh_hosts_bind_to_node(server.id, std::nullopt, "u"),
              HoldsValue(ElementsAre(::testing::Field(&Host::worker_node_id, std::nullopt))));
  EXPECT_EQ(platform_calls_, asked);
  EXPECT_THAT(registry().ssh_hosts_bind_to_node("other", std::nullopt, "u"),
              FailsWith(Eq(kNoServer)));
  EXPECT_THAT(platform::platform_api_scheduling_nodes("https://p.example"), FailsWith(Eq("请先登录平台")));
}

// Saves from many threads at once lose no record: each change reads and
// writes the list under the save lock.
TEST_F(ServerRegistryTest, ConcurrentSavesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 6;
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!registry().ssh_host_save(password_draft(fmt::format("s{}-{}", t, i)))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  const auto loaded = load_ssh_hosts(home());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->size(), static_cast<std::size_t>(kThreads * kEach));
  for (const Host& host : *loaded) EXPECT_THAT(load_ssh_secret(store_, host.id), Succeeds());
}

// After saves with a password and with a pass-phrase-protected key, no file
// under the account home holds any of the three.
TEST_F(ServerRegistryTest, NoSecretInAnyFile) {
  const std::string password = "pw-7d1f9a2c-unique";
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA-unique\n";
  const std::string passphrase = "phrase-41c8e0-unique";
  Draft with_password = password_draft();
  with_password.password = password;
  save(with_password);
  Draft with_key = password_draft("密钥", "10.0.0.8");
  with_key.auth = "key";
  with_key.password.reset();
  with_key.private_key = key;
  with_key.passphrase = passphrase;
  const Host keyed = save(with_key);
  EXPECT_THAT(load_ssh_secret(store_, keyed.id), HoldsValue(Secret{"", key, passphrase}));
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = read_text(entry.path());
    for (const std::string& secret : {password, std::string("b3BlbnNzaC1rZXktdjEAAAAA-unique"), passphrase}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds a secret";
    }
  }
  EXPECT_GE(files, 1);
}

}  // namespace
}  // namespace zelqa::remote::connection
