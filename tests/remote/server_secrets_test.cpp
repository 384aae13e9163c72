#include "remote/connection/server_secrets.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "os/memory_credential_store.h"
#include "testing/matchers.h"

namespace zelqa::remote::connection {
namespace {

using records::Secret;
using ::testing::Eq;
using ::testing::SizeIs;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

constexpr std::string_view kId = "3f0c2a9e-7d41-4b6a-9c85-1e2f3a4b5c6d";
constexpr std::string_view kService = "Kavrel SSH";

const std::string kNotSaved = "服务器凭据未保存，请编辑服务器重新填写";
const std::string kInvalid = "服务器凭据无效";
const std::string kIncomplete = "服务器凭据不完整";
const std::string kSaveFailed = "保存 SSH 凭据失败";
const std::string kReadBack = "凭据保存后无法读取，原有凭据已保留，请检查系统安全存储";
const std::string kUnavailable = "系统安全存储不可用";

// A secret whose text ("{"password":"…","privateKey":"…","passphrase":"…"}")
// is exactly `bytes` long, the private key filled with `fill`.
Secret secret_of_size(std::size_t bytes, const std::string& fill = "k") {
  const std::size_t frame = records::secret_to_text(Secret{"p", "", ""})->size();
  std::string key;
  while (key.size() + fill.size() <= bytes - frame) key += fill;
  return Secret{"p" + std::string(bytes - frame - key.size(), 'q'), key, ""};
}

class ServerSecretsTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> entries() const { return store_.entries(kService); }
  std::string main_text() const { return entries().at(std::string(kId)); }
  // The part entries of the main entry's revision.
  std::vector<std::string> parts_of(const std::string& main) const {
    const auto parts = records::secret_parts_from_text(main);
    std::vector<std::string> texts;
    if (!parts) return texts;
    for (std::uint64_t n = 0; n < parts->count; ++n) {
      const std::string user = fmt::format("{}-{}-{}", kId, parts->revision, n);
      const auto all = entries();
      if (auto it = all.find(user); it != all.end()) texts.push_back(it->second);
    }
    return texts;
  }

  os::MemoryCredentialStore store_;
};

// A secret round-trips, split over pieces that each fit an entry and never
// cut a character; the main entry names a fresh 32-digit revision each save,
// and the previous revision's pieces are gone after a save.
TEST_F(ServerSecretsTest, StoresSplitsAndReplaces) {
  struct Case {
    std::string name;
    Secret secret;
    std::size_t parts;
  };
  const std::vector<Case> cases = {
      {"small", Secret{"pw", "", ""}, 1},
      {"900 bytes", secret_of_size(900), 1},
      {"901 bytes", secret_of_size(901), 2},
      {"three-byte characters across the cut", secret_of_size(2000, "密"), 3},
      {"262,144 bytes", secret_of_size(262144), 292},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(store_ssh_secret(store_, kId, c.secret), Succeeds());
    EXPECT_THAT(load_ssh_secret(store_, kId), HoldsValue(c.secret));
    const std::string main = main_text();
    const auto parts = records::secret_parts_from_text(main);
    ASSERT_TRUE(parts.has_value());
    EXPECT_THAT(parts->revision, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(parts->count, c.parts);
    const auto pieces = parts_of(main);
    ASSERT_THAT(pieces, SizeIs(c.parts));
    for (const std::string& piece : pieces) {
      EXPECT_LE(piece.size(), 900u);
      EXPECT_NE(static_cast<unsigned char>(piece.front()) & 0xc0, 0x80) << "a piece starts inside a character";
    }
    // Only this save's entries remain: the main entry and its pieces.
    EXPECT_EQ(entries().size(), 1 + c.parts);
  }
}

// A secret text over 262,144 bytes is refused before anything is written.
TEST_F(ServerSecretsTest, RefusesTooLarge) {
  ASSERT_THAT(store_ssh_secret(store_, kId, Secret{"old", "", ""}), Succeeds());
  const auto before = entries();
  EXPECT_THAT(store_ssh_secret(store_, kId, secret_of_size(262145)), FailsWith(Eq("SSH 凭据过大")));
  EXPECT_EQ(entries(), before);
}

// What a main entry may hold and what a load answers for it: the earlier
// whole-secret form reads; counts 0 and 513 are invalid, 513 without reading
// any part; a missing or unreadable piece is "incomplete".
TEST_F(ServerSecretsTest, LoadTable) {
  const std::string id(kId);
  const std::string whole = R"({"password":"a","privateKey":"b","passphrase":"c"})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> entries;
    std::optional<Secret> secret;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no main entry", {}, std::nullopt, kNotSaved},
      {"earlier whole form", {{id, whole}}, Secret{"a", "b", "c"}, ""},
      {"two parts",
       {{id, R"({"revision":"r","count":2})"}, {id + "-r-0", whole.substr(0, 10)}, {id + "-r-1", whole.substr(10)}},
       Secret{"a", "b", "c"},
       ""},
      {"hyphenated revision",
       {{id, R"({"revision":"9b1d-4e","count":1})"}, {id + "-9b1d-4e-0", whole}},
       Secret{"a", "b", "c"},
       ""},
      {"count 0", {{id, R"({"revision":"r","count":0})"}}, std::nullopt, kInvalid},
      {"count 513", {{id, R"({"revision":"r","count":513})"}, {id + "-r-0", whole}}, std::nullopt, kInvalid},
      {"a part missing", {{id, R"({"revision":"r","count":2})"}, {id + "-r-0", whole}}, std::nullopt, kIncomplete},
      {"joined text no secret", {{id, R"({"revision":"r","count":1})"}, {id + "-r-0", "{}"}}, std::nullopt, kInvalid},
      {"main text neither form", {{id, "not json"}}, std::nullopt, kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.clear();
    for (const auto& [user, text] : c.entries) ASSERT_TRUE(store_.write(kService, user, text));
    if (c.name == "count 513") store_.fail_nth_read(2, "a part was read");
    const auto loaded = load_ssh_secret(store_, kId);
    if (c.secret) {
      EXPECT_THAT(loaded, HoldsValue(*c.secret));
    } else {
      EXPECT_THAT(loaded, FailsWith(Eq(c.error)));
    }
  }
  store_.clear();
  store_.fail_nth_read(1);
  EXPECT_THAT(load_ssh_secret(store_, kId), FailsWith(Eq(kNotSaved)));
  ASSERT_TRUE(store_.write(kService, id, R"({"revision":"r","count":1})"));
  ASSERT_TRUE(store_.write(kService, id + "-r-0", whole));
  store_.fail_nth_read(2);
  EXPECT_THAT(load_ssh_secret(store_, kId), FailsWith(Eq(kIncomplete)));
}

// The earlier whole-secret form is replaced by the split form on the next
// save, and nothing else is deleted.
TEST_F(ServerSecretsTest, ReplacesTheEarlierForm) {
  const std::string id(kId);
  ASSERT_TRUE(store_.write(kService, id, R"({"password":"a","privateKey":"","passphrase":""})"));
  ASSERT_TRUE(store_.write(kService, id + "-other-0", "unrelated"));
  ASSERT_THAT(store_ssh_secret(store_, kId, Secret{"b", "", ""}), Succeeds());
  EXPECT_THAT(load_ssh_secret(store_, kId), HoldsValue(Secret{"b", "", ""}));
  EXPECT_TRUE(records::secret_parts_from_text(main_text()).has_value());
  EXPECT_TRUE(store_.contains(kService, id + "-other-0"));
  EXPECT_EQ(entries().size(), 3u);
}

// Every failure of a store leaves the old secret in force, loadable, and no
// piece of the new revision behind: a failed piece write at every position,
// a failed main write, a read-back that fails or differs, and a main entry
// that cannot be read (refused before any write).
TEST_F(ServerSecretsTest, FailedStoresKeepTheOldSecret) {
  const Secret old_secret{"old-password", "", ""};
  const Secret new_secret = secret_of_size(2000);  // three pieces
  struct Case {
    std::string name;
    std::function<void(os::MemoryCredentialStore&)> fault;
    std::string error;
  };
  // Reads of a store: 1 the old main text, 2 the main entry on read-back,
  // 3… the pieces on read-back. Writes: 1…3 the pieces, 4 the main entry.
  std::vector<Case> cases;
  for (std::size_t n = 1; n <= 3; ++n) {
    cases.push_back({fmt::format("piece {} not written", n - 1),
                     [n](os::MemoryCredentialStore& s) { s.fail_nth_write(n); }, kSaveFailed});
  }
  cases.push_back({"main entry not written", [](os::MemoryCredentialStore& s) { s.fail_nth_write(4); }, kSaveFailed});
  cases.push_back({"read-back of the main entry fails",
                   [](os::MemoryCredentialStore& s) { s.fail_nth_read(2); }, kReadBack});
  cases.push_back({"read-back finds no main entry",
                   [](os::MemoryCredentialStore& s) { s.answer_nth_read(2, std::nullopt); }, kReadBack});
  cases.push_back({"read-back of a piece fails", [](os::MemoryCredentialStore& s) { s.fail_nth_read(4); },
                   kReadBack});
  cases.push_back({"read-back gives a different piece",
                   [](os::MemoryCredentialStore& s) { s.answer_nth_read(3, std::string("{\"password\":\"x\",")); },
                   kReadBack});
  cases.push_back({"read-back gives the old main text",
                   [this](os::MemoryCredentialStore& s) { s.answer_nth_read(2, main_text()); }, kReadBack});
  cases.push_back({"old main entry unreadable", [](os::MemoryCredentialStore& s) { s.fail_nth_read(1); },
                   kUnavailable});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.clear();
    ASSERT_THAT(store_ssh_secret(store_, kId, old_secret), Succeeds());
    const auto before = entries();
    c.fault(store_);
    EXPECT_THAT(store_ssh_secret(store_, kId, new_secret), FailsWith(Eq(c.error)));
    EXPECT_EQ(entries(), before);
    EXPECT_THAT(load_ssh_secret(store_, kId), HoldsValue(old_secret));
  }
}

// Without an old secret a failed read-back removes the new main entry and
// pieces again, so the server has no secret rather than a half-checked one.
TEST_F(ServerSecretsTest, FailedFirstStoreLeavesNothing) {
  store_.fail_nth_read(2);
  EXPECT_THAT(store_ssh_secret(store_, kId, Secret{"pw", "", ""}), FailsWith(Eq(kReadBack)));
  EXPECT_TRUE(entries().empty());
  EXPECT_THAT(load_ssh_secret(store_, kId), FailsWith(Eq(kNotSaved)));

  // A store that cannot be reached at all writes nothing either.
  store_.set_unreachable(true);
  EXPECT_THAT(store_ssh_secret(store_, kId, Secret{"pw", "", ""}), FailsWith(Eq(kUnavailable)));
  store_.set_unreachable(false);
  EXPECT_TRUE(entries().empty());
}

// Deleting by a main text touches the parts below the smaller of its count
// and 512 only; a text that names no parts deletes nothing; removal deletes
// the pieces and the main entry, and succeeds when they are already gone.
TEST_F(ServerSecretsTest, DeletesParts) {
  const std::string id(kId);
  for (int n = 0; n < 600; ++n) ASSERT_TRUE(store_.write(kService, fmt::format("{}-r-{}", id, n), "x"));
  ssh_secret_delete_parts(store_, kId, R"({"revision":"r","count":600})");
  EXPECT_EQ(entries().size(), 88u);
  EXPECT_FALSE(store_.contains(kService, id + "-r-511"));
  EXPECT_TRUE(store_.contains(kService, id + "-r-512"));
  ssh_secret_delete_parts(store_, kId, R"({"password":"a","privateKey":"","passphrase":""})");
  ssh_secret_delete_parts(store_, kId, "");
  EXPECT_EQ(entries().size(), 88u);

  store_.clear();
  ASSERT_THAT(store_ssh_secret(store_, kId, secret_of_size(1000)), Succeeds());
  ASSERT_TRUE(store_.write(kService, "another", "kept"));
  EXPECT_THAT(remove_ssh_secret(store_, kId), Succeeds());
  EXPECT_EQ(entries(), (std::map<std::string, std::string>{{"another", "kept"}}));
  EXPECT_THAT(remove_ssh_secret(store_, kId), Succeeds());
}

// A read-back matches only a secret equal in all three fields.
TEST(ServerSecretMatches, ComparesAllFields) {
  const Secret secret{"a", "b", "c"};
  EXPECT_TRUE(ssh_secret_matches(secret, secret));
  EXPECT_FALSE(ssh_secret_matches(Secret{"a", "b", ""}, secret));
  EXPECT_FALSE(ssh_secret_matches(Secret{"a", "B", "c"}, secret));
  EXPECT_FALSE(ssh_secret_matches(Secret{"", "b", "c"}, secret));
  EXPECT_FALSE(ssh_secret_matches(base::Result<Secret>(base::fail("服务器凭据不完整")), secret));
}

}  // namespace
}  // namespace zelqa::remote::connection
