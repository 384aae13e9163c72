#include "remote/connection/redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::remote::connection {
namespace {

const std::string kHidden = "[已隐藏凭据]";

// Every occurrence of every non-empty secret is hidden; no byte of a secret
// stays readable when secrets contain or overlap one another.
TEST(Redaction, ReplacesEverySecretOccurrence) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no secrets", "echo hi", {}, "echo hi"},
      {"password twice", "sshpass -p hunter2 ssh x; echo hunter2", {"hunter2"},
       "sshpass -p " + kHidden + " ssh x; echo " + kHidden},
      {"empty secret skipped", "a b c", {"", "b", ""}, "a " + kHidden + " c"},
      {"several secrets", "pw=abc key=xyz", {"abc", "xyz"}, "pw=" + kHidden + " key=" + kHidden},
      {"short secret inside a longer one, short first", "pass=abcdef",
       {"abc", "abcdef"}, "pass=" + kHidden},
      {"short secret inside a longer one, long first", "pass=abcdef x abc",
       {"abcdef", "abc"}, "pass=" + kHidden + " x " + kHidden},
      {"overlapping secrets", "k=abcde", {"abc", "cde"}, "k=" + kHidden},
      {"overlapping occurrences of one secret", "aaa", {"aa"}, kHidden},
      {"adjacent occurrences stay two", "pwpw", {"pw"}, kHidden + kHidden},
      {"secret not present", "nothing here", {"hunter2"}, "nothing here"},
      {"multibyte secret", "口令是密码123。", {"密码123"}, "口令是" + kHidden + "。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_secrets(c.text, c.secrets, 65536), c.expected);
  }
}

// A private key anywhere, given as a secret or not, replaces the whole text,
// however long, with no cut mark.
TEST(Redaction, HidesPemBlocksWhole) {
  const std::string pem =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n";
  EXPECT_EQ(redact_secrets("cat > id <<EOF\n" + pem + "EOF", {}, 65536), "[已隐藏私钥内容]");
  EXPECT_EQ(redact_secrets(std::string(10000, 'x') + "RSA PRIVATE KEY-----", {}, 16), "[已隐藏私钥内容]");
  // Given as the secret, the key itself is hidden first, so what is left decides.
  EXPECT_EQ(redact_secrets("key: " + pem, {pem}, 65536), "key: " + kHidden);
  EXPECT_EQ(redact_secrets("PRIVATE KEY----", {}, 65536), "PRIVATE KEY----");
}

// "\r\n" and "\n" end lines, one final line end is dropped, lone "\r" stays.
TEST(Redaction, NormalisesLineEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"one\r\ntwo\r\n", "one\ntwo"},
      {"one\ntwo\n", "one\ntwo"},
      {"one\n\n", "one\n"},
      {"\n", ""},
      {"a\r\r\nb", "a\r\nb"},
      {"a\rb", "a\rb"},
      {"mixed\r\nends\nhere", "mixed\nends\nhere"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_secrets(text, {}, 65536), expected);
  }
}

// A line that names a credential (in any letter case) is hidden whole, also a
// credential that is not in the secret list; other lines stay. The words must
// stand as given: "bearer" needs its space.
TEST(Redaction, HidesLinesNamingCredentials) {
  const std::string line = "[已隐藏含凭据的行]";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"export API_TOKEN=abc123", line},
      {"ls\nPASSWORD=x\necho ok", "ls\n" + line + "\necho ok"},
      {"a\r\nmy Secret\r\n", "a\n" + line},
      {"curl -H 'Authorization: Basic eDp5'", line},
      {"auth: Bearer abc", line},
      {"the bearer", "the bearer"},
      {"bearerless", "bearerless"},
      {"mysql --passwd x", line},
      {"ssh-add: Enter passphrase", line},
      {"api_key=1", line},
      {"ApiKey: 1", line},
      {"x-api-key: 1", line},
      {"OPENAI=sk-abc", line},
      {"id AKIAIOSFODNN7EXAMPLE", line},
      {"ls -la /data", "ls -la /data"},
      {"口令 token 值\n结束", line + "\n结束"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_secrets(text, {}, 65536), expected);
  }
  // Secrets go first; the marker it leaves names no credential.
  EXPECT_EQ(redact_secrets("login hunter2\npassword hunter2", {"hunter2"}, 65536),
            "login " + kHidden + "\n" + line);
  // A long line that names a credential is hidden before the cut is measured.
  EXPECT_EQ(redact_secrets("token=" + std::string(5000, 'x'), {}, 100), line);
}

// A text of exactly the limit is kept; longer ones are cut at a character
// boundary at or before the limit and marked, so they exceed it by the mark.
TEST(Redaction, CutsAtTheLimitKeepingCharactersWhole) {
  const std::string mark = "\n[日志摘要已截断]";
  EXPECT_EQ(redact_secrets(std::string(1024, 'a'), {}, 1024), std::string(1024, 'a'));
  EXPECT_EQ(redact_secrets(std::string(1025, 'a'), {}, 1024), std::string(1024, 'a') + mark);
  // "已" is three bytes; a limit of 4 falls inside the second one.
  EXPECT_EQ(redact_secrets("已已已", {}, 4), "已" + mark);
  EXPECT_EQ(redact_secrets("已已已", {}, 6), "已已" + mark);
  // The limit applies after line ends were normalised.
  EXPECT_EQ(redact_secrets("abc\r\n", {}, 3), "abc");
  // The cut comes after hiding: it may fall inside the marker, never inside
  // the secret.
  EXPECT_EQ(redact_secrets("x hunter2", {"hunter2"}, 5), "x [" + mark);
}

}  // namespace
}  // namespace zelqa::remote::connection
