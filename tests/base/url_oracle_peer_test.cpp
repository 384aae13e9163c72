// Our URL parser against Node's own WHATWG `URL`, which serves as the oracle:
// one `node` run parses every input, and each field must match ours.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/url.h"
#include "testing/node_url_oracle.h"
#include "testing/run_process.h"

namespace zelqa::base {
namespace {

// Our URL in the shape of Node's answer.
nlohmann::json ours_as_node(const Url& url) {
  const auto with_prefix = [](const std::optional<std::string>& part, const char* prefix) {
    return part && !part->empty() ? prefix + *part : std::string();
  };
  return {{"ok", true},
          {"href", url.href()},
          {"protocol", url.scheme() + ":"},
          {"username", url.username()},
          {"password", url.password()},
          {"hostname", url.host()},
          {"port", url.port() ? std::to_string(*url.port()) : std::string()},
          {"pathname", url.path()},
          {"search", with_prefix(url.query(), "?")},
          {"hash", with_prefix(url.fragment(), "#")}};
}

// Node 20 drops the path of a URL without special scheme whose last segment
// is ".." and leaves nothing ("foo:/.." gives "foo:"), where the standard
// keeps one empty segment ("foo:/"). We follow the standard; this recognises
// exactly that difference.
bool is_known_node_dot_dot_divergence(const Url& ours, const nlohmann::json& node) {
  if (ours.is_special() || ours.path() != "/" || node.at("pathname") != "") return false;
  std::string href = ours.href();
  const auto path_at = ours.scheme().size() + 1 + (ours.has_host() ? 2 + ours.host().size() : 0);
  if (ours.has_host() && (ours.port() || !ours.username().empty() || !ours.password().empty())) {
    return false;
  }
  if (href.compare(path_at, 1, "/") != 0) return false;
  href.erase(path_at, 1);
  return href == node.at("href").get<std::string>();
}

void expect_same_as_node(const std::string& input, const nlohmann::json& node) {
  SCOPED_TRACE(nlohmann::json(input).dump());
  const auto ours = Url::parse(input);
  if (!node.at("ok").get<bool>()) {
    EXPECT_FALSE(ours.has_value()) << "we accepted what Node refuses: " << ours->href();
    return;
  }
  ASSERT_TRUE(ours.has_value()) << "we refused what Node accepts: " << node.at("href");
  if (is_known_node_dot_dot_divergence(*ours, node)) return;
  const auto mine = ours_as_node(*ours);
  for (const auto& [key, value] : node.items()) {
    EXPECT_EQ(mine.at(key), value) << "field " << key;
  }
}

// Every row parses to the same href and components as in Node, or fails in both.
TEST(UrlOracle, MatchesNodeFieldByField) {
  const std::vector<std::string> inputs = {
      // Plain forms and case.
      "http://example.com",
      "HTTPS://EXAMPLE.COM:443",
      "https://EXAMPLE.COM:443/",
      "HTTP://EXAMPLE.COM:443",
      "http://example.com:80/a",
      "http://example.com:080/",
      "ws://h:80/",
      "wss://h:443/",
      "ftp://h:21/",
      "ftp://h:22/",
      "http://example.com:8080/p/q?x=1#f",
      "http://example.com:/",
      "hTtP://ExAmPlE.CoM/PaTh",
      // Spaces, tabs and line breaks.
      "  http://example.com/  ",
      "\t\nhttp://exa\tmple.com/a\nb\r\n",
      "http://example.com/a b",
      "http://example.com/?a b",
      "http://example.com/#a b",
      "http://exa mple.com/",
      "\x01http://example.com/\x1f",
      // Backslashes.
      "http:\\\\example.com\\a\\b",
      "http:/\\/x",
      "foo:\\\\example.com\\a",
      "sc:\\../",
      "http:example.com/",
      "http:///example.com/",
      // User and password.
      "http://a@b@c/",
      "http://user:pass@host/",
      "http://user:@host/",
      "http://:pass@host/",
      "http://:@host/",
      "http://a:b:c@host/",
      "http://us er@host/",
      "http://@host/",
      "http://user@/",
      "http://a%40b@host/",
      "http://ü:ß@host/",
      // Query and fragment, absent against empty.
      "http://example.com/?",
      "http://example.com/#",
      "http://example.com/?#",
      "http://example.com?a",
      "http://example.com#a",
      "http://a/'b?'c#`d",
      "foo://a/'b?'c#`d",
      "http://a/?\"<>#\"<>",
      "http://a/?q=é#é",
      "http://a/?%zz#%zz",
      // Paths.
      "http://a/b/./c/../d",
      "http://a/b/c/..",
      "http://a/b/c/.",
      "http://a/%2e%2E/b",
      "http://a/.%2e/b",
      "http://a/b/%2e",
      "http://a/../../..",
      "http://a/^`{}|x",
      "http://a/é%41",
      "http://a/%",
      "http://a/a?b",
      "http://a//b//",
      // Ports.
      "http://a:65535/",
      "http://a:65536/",
      "http://a:99999999999999999999/",
      "http://a:-1/",
      "http://a:8o/",
      "http://a: 80/",
      "http://a:0/",
      "http://a::80/",
      "foo://a:80/",
      // IPv4 in all its forms.
      "http://0x7f.1/",
      "http://127.0.0.1/",
      "http://127.1/",
      "http://2130706433/",
      "http://0177.0.0.01/",
      "http://0x7F000001/",
      "http://0x/",
      "http://0X10.0/",
      "http://1.2.3.4./",
      "http://1.2.3.4../",
      "http://1.2.3.4.5/",
      "http://256.0.0.1/",
      "http://1.2.3.256/",
      "http://1.2.65536/",
      "http://4294967295/",
      "http://4294967296/",
      "http://1.2.3.09/",
      "http://09.1/",
      "http://foo.09/",
      "http://foo.0x/",
      "http://foo.1.2/",
      "http://1.2.3.foo/",
      "http://0x100000000/",
      "http://%30x7f.1/",
      "foo://127.1/",
      // IPv6.
      "http://[::1]:80/",
      "http://[::1]/",
      "http://[0:0:0:0:0:0:0:1]/",
      "http://[0:0:0:0:0:0:0:0]/",
      "http://[1:0:0:2::3:0]/",
      "http://[1:0:0:0:2:0:0:3]/",
      "http://[2001:DB8::A]/",
      "http://[::ffff:192.168.0.1]/",
      "http://[::127.0.0.1]/",
      "http://[::1.2.3]/",
      "http://[::1.2.3.4.5]/",
      "http://[::01.2.3.4]/",
      "http://[1::2::3]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[12345::]/",
      "http://[::1/",
      "http://[::1]x/",
      "http://[:1]/",
      "http://[1:]/",
      "http://[]/",
      "http://[::%31]/",
      "foo://[::1]/",
      "foo://[::1.2.3.4]:8/",
      // Percent-encoded and forbidden host code points.
      "http://%65xample.com/",
      "http://EX%41MPLE.com/",
      "http://%zz/",
      "http://ex%00ample/",
      "http://ex%20ample/",
      "http://%2e/",
      "http://a%2fb/",
      "http://a%25b/",
      "http://a<b/",
      "http://a^b/",
      "http://a|b/",
      "http://a..b/",
      "http://.a./",
      "http://a%C3%A9/",
      "http://%C3/",
      "foo://ho st/",
      "foo://%zz/",
      "foo://a|b/",
      "foo://é/",
      "foo:///x",
      "foo://",
      "foo://h:/",
      // Internationalised hosts within the supported characters.
      "http://bücher.de/",
      "http://Bücher.de/",
      "http://xn--bcher-kva.de/",
      "http://XN--BCHER-KVA.de/",
      "http://中文.cn/",
      "http://ß.de/",
      "http://ς.gr/",
      "http://москва.рф/",
      "http://xn--abc/",
      "http://xn--abc-/",
      "http://xn--abc-.xn--bcher-kva/",
      "http://xn--xn--abc--/",
      "http://xn--/",
      "http://xn--a/",
      "http://xn--a-ecp.ru/",
      "http://xn--é.de/",
      // Opaque paths and non-special schemes.
      "data:text/plain,hello world",
      "data:text/plain ?x",
      "mailto:Someone@Example.com",
      "foo:é",
      "javascript:alert(1)",
      "non-spec:/.//",
      "web+demo:/.//not-a-host/",
      "web+demo://h/a/../b",
      "foo://a/b\\c",
      "a+b-c.d:x",
      // File URLs.
      "file:///C:/x",
      "file:///C|/x",
      "file://C:/x",
      "file:C:/x",
      "file:///C:/../..",
      "file://localhost/x",
      "file://LOCALHOST/x",
      "file://host/x",
      "file://host:80/x",
      "file:foo",
      "file:",
      "file:\\\\server\\share",
      "file:///x?q#f",
      // Failures.
      "",
      "   ",
      "example.com",
      "//example.com/",
      "/path",
      "1http://a/",
      "http://",
      "http:///",
      "https:",
      "http://:80/",
      "http://a:b@/",
      "ht tp://a/",
  };
  const auto answers = testing::ask_node_url(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) expect_same_as_node(inputs[i], answers[i]);
}

// Hosts with characters outside ASCII: over the whole Basic Multilingual
// Plane, a host we accept is the same host Node makes of it; what we refuse
// lies outside the supported characters (checked by the unit tests).
TEST(UrlOracle, InternationalHostsWeAcceptMatchNode) {
  std::vector<std::string> inputs;
  const auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x800) {
      s += static_cast<char>(0xc0 | (c >> 6));
    } else {
      s += static_cast<char>(0xe0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    }
    s += static_cast<char>(0x80 | (c & 0x3f));
    return s;
  };
  for (char32_t c = 0x80; c <= 0xffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    inputs.push_back("http://a" + utf8(c) + "b.test/");
  }
  // Labels mixing several supported scripts and upper-case ASCII.
  inputs.push_back("http://Grüße.Ελλάδα.пример.日本語.ひらがな.한국/");
  const auto answers = testing::ask_node_url(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto ours = Url::parse(inputs[i]);
    if (!ours) continue;
    ++accepted;
    SCOPED_TRACE(inputs[i]);
    ASSERT_TRUE(answers[i].at("ok").get<bool>())
        << "we accepted what Node refuses: " << ours->href();
    EXPECT_EQ(ours->href(), answers[i].at("href").get<std::string>());
  }
  // The supported letters are accepted, not only refused: the CJK ideographs
  // and Hangul syllables alone are more than 32,000.
  EXPECT_GT(accepted, 32000u);
}

// Inputs assembled from the pieces that steer the parser (schemes, slashes,
// at signs, brackets, colons, dots, percent escapes, numbers) agree with Node
// as well; the generator is seeded, so a failure repeats.
TEST(UrlOracle, GeneratedInputsMatchNode) {
  const std::vector<std::string> starts = {"http:", "https:", "HTTP:", "ws:", "ftp:", "file:",
                                           "foo:", "web+x:", "", "http://", "foo://"};
  const std::vector<std::string> pieces = {
      "/", "//", "\\", "\\", "@", ":", ":", "[", "]", "::", ".", "..", "%2e", "%2E", "%",
      "%41", "%zz", "%00", "0x", "0X7f", "1", "09", "255", "256", "4294967295", "65535",
      "65536", "a", "B", "xn--", "é", "ß", "中", "?", "#", " ", "\t", "\n", "|", "^", "`",
      "{", "'", "\"", "<", "localhost", "C:", "C|", "-", "+", "~"};
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&state](std::size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::size_t>(state % bound);
  };
  std::vector<std::string> inputs;
  for (int i = 0; i < 20000; ++i) {
    std::string input = starts[next(starts.size())];
    const std::size_t count = 1 + next(9);
    for (std::size_t k = 0; k < count; ++k) input += pieces[next(pieces.size())];
    inputs.push_back(std::move(input));
  }
  const auto answers = testing::ask_node_url(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) expect_same_as_node(inputs[i], answers[i]);
}

// Where Node 20 departs from the standard ("foo:/.." keeps one empty path
// segment), we give the standard's answer.
TEST(UrlOracle, KeepsTheStandardsAnswerWhereNodeDeparts) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"foo:/..", "foo:/"},
      {"foo:/%2e%2E", "foo:/"},
      {"foo://h/..", "foo://h/"},
      {"foo:/a/../..?q", "foo:/?q"},
  };
  std::vector<std::string> inputs;
  for (const auto& row : rows) inputs.push_back(row.first);
  const auto answers = testing::ask_node_url(inputs);
  ASSERT_EQ(answers.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    const auto ours = Url::parse(rows[i].first);
    ASSERT_TRUE(ours.has_value());
    EXPECT_EQ(ours->href(), rows[i].second);
    EXPECT_EQ(ours->path(), "/");
    EXPECT_TRUE(is_known_node_dot_dot_divergence(*ours, answers[i])) << answers[i].dump();
    // Our answer reads back as itself.
    EXPECT_EQ(Url::parse(ours->href())->href(), ours->href());
  }
}

// The limit of our subset: hosts that need the full IDNA mapping (width
// folding, upper case outside ASCII, ignored characters, symbols) are refused,
// never turned into a different host than Node makes of them.
TEST(UrlOracle, RefusesHostsBeyondTheSupportedMapping) {
  const std::vector<std::string> inputs = {
      "http://１２７.0.0.1/",      // full-width digits fold to an IPv4 address
      "http://ÉCOLE.fr/",          // upper case outside ASCII
      "http://ab\u00ad.de/",      // soft hyphen, which the mapping drops
      "http://a\u3002b/",         // ideographic full stop, a label separator
      "http://xn--ls8h.la/",       // a symbol
      "http://a\u0300.fr/",       // a combining mark that composes with the letter
      // Last row, the contrast: upper-case ASCII in an encoded label just folds.
      "http://xn--bcher-KVA.de/",
  };
  const auto answers = testing::ask_node_url(inputs);
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i + 1 < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    EXPECT_TRUE(answers[i].at("ok").get<bool>()) << "Node refuses this row; it shows no limit";
    EXPECT_FALSE(Url::parse(inputs[i]).has_value());
  }
  expect_same_as_node(inputs.back(), answers.back());
}

}  // namespace
}  // namespace zelqa::base
