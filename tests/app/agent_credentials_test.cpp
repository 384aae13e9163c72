#include "app/agent_credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "agent_credentials_write_limit.h"
#include "base/utf8.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;

const std::string kBullets = "\u2022\u2022\u2022\u2022";

// The key, or none, that each form of the file holds.
TEST(CredentialsYamlHasRef, FindsTheKeyInEachForm) {
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"written form", "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-abc\n", "sk-abc"},
      {"written form without key", "version: 1\n\nrefs: {}\n", std::nullopt},
      {"empty text", "", std::nullopt},
      {"crlf line breaks", "version: 1\r\n\r\nrefs:\r\n  ROZODEZI_API_KEY: sk-abc\r\n", "sk-abc"},
      {"tab indented, no final break", "version: 1\nrefs:\n\tROZODEZI_API_KEY: sk-abc", "sk-abc"},
      {"single quote at start stripped", "version: 1\nrefs:\n  ROZODEZI_API_KEY: 'sk-abc\n",
       "sk-abc"},
      {"both quote kinds stripped", "version: 1\nrefs:\n  ROZODEZI_API_KEY: \"'sk-abc'\"\n",
       "sk-abc"},
      {"only quotes is no key", "version: 1\nrefs:\n  ROZODEZI_API_KEY: ''\n", std::nullopt},
      {"empty value is no key", "version: 1\nrefs:\n  ROZODEZI_API_KEY:   \n", std::nullopt},
      {"blank around the value", "version: 1\nrefs:\n  ROZODEZI_API_KEY:\t sk-abc \n", "sk-abc"},
      {"versioned, key line outside refs", "version: 1\nROZODEZI_API_KEY: sk-abc\nrefs: {}\n",
       std::nullopt},
      {"versioned, refs block ended by another key",
       "version: 1\nrefs:\nother: 1\n  ROZODEZI_API_KEY: sk-abc\n", std::nullopt},
      {"versioned, refs block ended by an empty line",
       "version: 1\nrefs:\n\n  ROZODEZI_API_KEY: sk-abc\n", std::nullopt},
      {"legacy first line", "ROZODEZI_API_KEY: sk-legacy\nOTHER: x\n", "sk-legacy"},
      {"legacy quoted", "OTHER: x\nROZODEZI_API_KEY: \"sk-legacy\"\n", "sk-legacy"},
      {"legacy indented counts too", "  ROZODEZI_API_KEY: sk-legacy\n", "sk-legacy"},
      {"name needs the colon right after it", "version: 1\nrefs:\n  ROZODEZI_API_KEY : sk\n",
       std::nullopt},
      {"longer name does not match", "ROZODEZI_API_KEY_2: sk\n", std::nullopt},
      {"first key found wins",
       "version: 1\nrefs:\n  ROZODEZI_API_KEY: inner\n\nROZODEZI_API_KEY: outer\n", "inner"},
      {"legacy, first of two", "ROZODEZI_API_KEY: one\nROZODEZI_API_KEY: two\n", "one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(credentials_yaml_has_ref(c.text), c.key);
  }
}

// Keys below 16 bytes show as bullets alone; longer keys show their first 5
// and last 4 bytes, never cutting a character in two.
TEST(MaskModelKey, HidesShortKeysWhole) {
  struct Case {
    std::string key;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"", kBullets},
      {"12345678", kBullets},
      {"123456789", kBullets},
      {"sk-abcdefghijkl", kBullets},                      // 15 bytes
      {"sk-abcdefghijklm", "sk-ab" + kBullets + "jklm"},  // 16 bytes
      {"sk-0123456789abcdefghijklmnopqrstuvwxyz", "sk-01" + kBullets + "wxyz"},
      // "密" is three bytes: the head stops before the one that the fifth byte cuts.
      {"sk-密钥0123456789abcdef", "sk-" + kBullets + "cdef"},
      // The tail starts at the next character boundary.
      {"abcdefghijklmno密xx", "abcde" + kBullets + "xx"},
      {"abcdefghijklmnop密", "abcde" + kBullets + "p密"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string masked = mask_model_key(c.key);
    EXPECT_EQ(masked, c.masked);
    EXPECT_TRUE(base::is_valid_utf8(masked));
  }
}

class AgentCredentialsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.root = temp_.path();
    paths_.dsh_home = temp_ / "dsh";
    std::filesystem::create_directories(paths_.dsh_home);
  }

  std::filesystem::path file() const { return paths_.dsh_home / ".credentials.yaml"; }

  std::string content() const {
    std::ifstream in(file(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  void put(std::string_view text) const {
    std::ofstream out(file(), std::ios::binary | std::ios::trunc);
    out << text;
  }

  unsigned mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(file().c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  zelqa::testing::TempDir temp_;
  AppPaths paths_;
};

// The file is written in its two exact forms, trimmed, owner-only, and reads
// back as the masked key.
TEST_F(AgentCredentialsFile, WritesBothFormsOwnerOnly) {
  EXPECT_EQ(credentials_yaml_read(paths_), records::CredentialState{});

  ASSERT_THAT(credentials_yaml_write(paths_, " \tsk-0123456789abcdef\u3000\n"), Succeeds());
  EXPECT_EQ(content(), "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-0123456789abcdef\n");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(credentials_yaml_read(paths_),
            (records::CredentialState{.has_key = true, .masked = "sk-01" + kBullets + "cdef"}));

  ASSERT_THAT(credentials_yaml_write(paths_, " \n "), Succeeds());
  EXPECT_EQ(content(), "version: 1\n\nrefs: {}\n");
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(credentials_yaml_read(paths_), records::CredentialState{});
}

// A file that an earlier version left readable by others is tightened when it
// is replaced.
TEST_F(AgentCredentialsFile, ReplacedFileBecomesOwnerOnly) {
  put("ROZODEZI_API_KEY: old\n");
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  ASSERT_THAT(credentials_yaml_write(paths_, "sk-new-key-0123456789"), Succeeds());
  EXPECT_EQ(mode(), 0600u);
}

// A key holding a control character or a line separator is refused and the
// file is left as it was: it could add lines to the file.
TEST_F(AgentCredentialsFile, RefusesKeysThatWouldAddLines) {
  put("version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-kept-0123456789\n");
  const std::vector<std::string> keys = {
      "sk-a\nOTHER_KEY: injected",
      "sk-a\rb",
      "sk-a\tb",
      std::string("sk-a\0b", 6),
      "sk-a\x1b[0m",
      "sk-a\x7f",
      "sk-a\u0085b",
      "sk-a\u2028b",
      "sk-a\u2029b",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(::testing::PrintToString(key));
    EXPECT_THAT(credentials_yaml_write(paths_, key), FailsWith(Eq(std::string(kKeyRefusedText))));
    EXPECT_EQ(content(), "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-kept-0123456789\n");
  }
  // Characters outside the control ranges are kept as they are.
  ASSERT_THAT(credentials_yaml_write(paths_, "sk-é-ü-0123456789"), Succeeds());
  EXPECT_EQ(credentials_yaml_has_ref(content()), "sk-é-ü-0123456789");
}

// A key that begins or ends with a quote is refused and the file is left as
// it was: the reader drops quotes at both ends of the value, so the key would
// read back (and be shown masked) as another key. Quotes inside are kept.
TEST_F(AgentCredentialsFile, RefusesKeysThatWouldLoseTheirQuotes) {
  put("version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-kept-0123456789\n");
  const std::vector<std::string> keys = {
      "'sk-quoted-0123456789", "sk-quoted-0123456789'", "\"sk-quoted-0123456789\"",
      " \"sk-quoted-0123456789 ", "'", "\"'",
  };
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    EXPECT_THAT(credentials_yaml_write(paths_, key), FailsWith(Eq(std::string(kKeyQuotedText))));
    EXPECT_EQ(content(), "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-kept-0123456789\n");
  }
  ASSERT_THAT(credentials_yaml_write(paths_, "sk-it's-\"0123456789\""), FailsWith(Eq(std::string(kKeyQuotedText))));
  ASSERT_THAT(credentials_yaml_write(paths_, "sk-it's-\"0123456789"), Succeeds());
  EXPECT_EQ(credentials_yaml_has_ref(content()), "sk-it's-\"0123456789");
}

// Bytes that are not UTF-8 are refused: the reader takes such a file for one
// without a key.
TEST_F(AgentCredentialsFile, RefusesKeysThatAreNotUtf8) {
  EXPECT_THAT(credentials_yaml_write(paths_, "sk-\xff-0123456789"), FailsWith(Eq(std::string(kKeyRefusedText))));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// A write that fails half-way (the disk takes only a few bytes) fails with a
// reason and leaves the old file whole, with no partial file beside it.
TEST_F(AgentCredentialsFile, FailedWriteKeepsOldFile) {
  put("version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-kept-0123456789\n");
  {
    zelqa::testing::FileSizeLimit limit(8);
    EXPECT_FALSE(credentials_yaml_write(paths_, "sk-new-0123456789abc").has_value());
  }
  EXPECT_EQ(content(), "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-kept-0123456789\n");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(paths_.dsh_home)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_THAT(names, ::testing::ElementsAre(".credentials.yaml"));
}

// Unreadable files read as no key: missing, a folder in the file's place, and
// text that is not UTF-8; a legacy file reads its key.
TEST_F(AgentCredentialsFile, ReadsLegacyAndUnreadableFiles) {
  put("ROZODEZI_API_KEY: 'sk-legacy-0123456789'\nOTHER: 1\n");
  EXPECT_EQ(credentials_yaml_read(paths_),
            (records::CredentialState{.has_key = true, .masked = "sk-le" + kBullets + "6789"}));

  put("ROZODEZI_API_KEY: sk-\xff\xfe-0123456789\n");
  EXPECT_EQ(credentials_yaml_read(paths_), records::CredentialState{});

  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(credentials_yaml_read(paths_), records::CredentialState{});
}

}  // namespace
}  // namespace zelqa::app
