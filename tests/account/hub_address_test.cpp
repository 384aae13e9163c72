// The service address rule, the web-link rule and the stored hub address.
#include "account/hub_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using zelqa::testing::write_text;

using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;

constexpr const char* kInvalid = "服务地址无效";
constexpr const char* kNoPath = "请填写服务地址，不包含路径、账号或查询参数";
constexpr const char* kHttps = "公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机";

struct AddressCase {
  const char* input;
  const char* result;  // the normalised address, or the error text
  bool ok;
};

// Plain http only to this machine or a private network; https anywhere;
// nothing but scheme, host and port; the URL parser's normal form comes back.
TEST(ValidateServiceAddress, AcceptsAndRefusesByTheAddressRule) {
  const AddressCase cases[] = {
      // Local and private networks may use plain http.
      {"http://192.168.1.20:8080", "http://192.168.1.20:8080", true},
      {"http://10.0.0.5", "http://10.0.0.5", true},
      {"http://172.20.1.1", "http://172.20.1.1", true},
      {"http://172.16.0.1", "http://172.16.0.1", true},
      {"http://172.31.255.255", "http://172.31.255.255", true},
      {"http://127.0.0.1", "http://127.0.0.1", true},
      {"http://localhost:3000", "http://localhost:3000", true},
      {"http://LOCALHOST:3000/", "http://localhost:3000", true},
      {"http://[::1]:8080", "http://[::1]:8080", true},
      {"http://0x7f.1", "http://127.0.0.1", true},            // the parser's normal form decides
      {"http://0300.0250.1.20/", "http://192.168.1.20", true},
      // Public hosts need https.
      {"http://172.32.0.1", kHttps, false},
      {"http://172.15.255.255", kHttps, false},
      {"http://8.8.8.8", kHttps, false},
      {"http://127.0.0.2", kHttps, false},
      {"http://[::2]", kHttps, false},
      {"http://[::ffff:127.0.0.1]", kHttps, false},
      {"http://example.com", kHttps, false},
      {"http://localhost.example.com", kHttps, false},
      {"http://192.168.1.20.example.com", kHttps, false},
      {"ftp://example.com", kHttps, false},
      {"ws://localhost", kHttps, false},
      // https: capitals and default ports fold away.
      {"https://HUB.Example.COM:443", "https://hub.example.com", true},
      {"HTTPS://hub.example.com:443/", "https://hub.example.com", true},
      {"https://hub.example.com:8443/", "https://hub.example.com:8443", true},
      {"http://localhost:80", "http://localhost", true},
      {"https://8.8.8.8", "https://8.8.8.8", true},
      // Surrounding white space, Unicode's too, is ignored.
      {"  https://hub.example.com  ", "https://hub.example.com", true},
      {"\u3000\thttps://hub.example.com\u00a0\n", "https://hub.example.com", true},
      // Nothing after the host, not even an empty query or fragment.
      {"https://hub.example.com/api", kNoPath, false},
      {"https://hub.example.com//", kNoPath, false},
      {"https://hub.example.com/?", kNoPath, false},
      {"https://hub.example.com?a=1", kNoPath, false},
      {"https://hub.example.com#", kNoPath, false},
      {"https://hub.example.com/#top", kNoPath, false},
      {"https://user@hub.example.com", kNoPath, false},
      {"https://:secret@hub.example.com", kNoPath, false},
      {"https://user:secret@hub.example.com", kNoPath, false},
      {"http://evil.example@127.0.0.1", kNoPath, false},
      {"mailto:admin@example.com", kNoPath, false},
      // Not a URL at all.
      {"", kInvalid, false},
      {"   ", kInvalid, false},
      {"hub.example.com", kInvalid, false},
      {"https://", kInvalid, false},
      {"https://hub example.com", kInvalid, false},
      {"https://hub.example.com:99999", kInvalid, false},
      {"http://[::1", kInvalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.ok) {
      EXPECT_THAT(validate_service_address(c.input), HoldsValue(Eq(c.result)));
    } else {
      EXPECT_THAT(validate_service_address(c.input), FailsWith(Eq(c.result)));
    }
  }
}

// Only http and https links with a host open; the parser's serialisation is
// what opens. The parser drops leading spaces and controls itself, but
// nothing else is trimmed.
TEST(CheckExternalLink, OpensOnlyWebLinks) {
  const AddressCase cases[] = {
      {"https://example.com", "https://example.com/", true},
      {"HTTP://Example.COM/a b?c#d", "http://example.com/a%20b?c#d", true},
      {" https://example.com/x ", "https://example.com/x", true},
      {"http://user:pw@192.168.1.1:8080/", "http://user:pw@192.168.1.1:8080/", true},
      {"https:example.com", "https://example.com/", true},
      {"javascript:alert(1)", "仅允许打开网页链接", false},
      {"file:///etc/passwd", "仅允许打开网页链接", false},
      {"file://server/share", "仅允许打开网页链接", false},
      {"mailto:a@example.com", "仅允许打开网页链接", false},
      {"ftp://example.com/", "仅允许打开网页链接", false},
      {"data:text/html,<script>alert(1)</script>", "仅允许打开网页链接", false},
      {"httpx://example.com", "仅允许打开网页链接", false},
      {"", "链接无效", false},
      {"example.com", "链接无效", false},
      {"/relative/path", "链接无效", false},
      {"https://exa mple.com", "链接无效", false},
      {"\u3000https://example.com", "链接无效", false},
      {"http://", "链接无效", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    if (c.ok) {
      EXPECT_THAT(check_external_link(c.input), HoldsValue(Eq(c.result)));
    } else {
      EXPECT_THAT(check_external_link(c.input), FailsWith(Eq(c.result)));
    }
  }
}

// The stored address comes back exactly as stored; a missing or unusable
// file and the retired addresses give the built-in default.
TEST(ReadHubConfig, ReturnsTheStoredAddressOrTheDefault) {
  const std::string fallback(default_hub_address());
  const std::string retired_private(retired_hub_addresses()[0]);
  const std::string retired_public(retired_hub_addresses()[1]);
  struct Case {
    std::optional<std::string> file;  // content of "accounts/hub.json", or no file
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {R"({"platformUrl":"https://hub.example.com/"})", "https://hub.example.com/"},
      {R"({"platformUrl":"https://hub.example.com"})", "https://hub.example.com"},
      {R"({"platformUrl":""})", ""},
      {R"({"platformUrl":"  http://10.0.0.5  ","other":1})", "  http://10.0.0.5  "},
      {R"({"platformUrl":")" + retired_private + R"("})", fallback},
      {R"({"platformUrl":")" + retired_private + R"(///"})", fallback},
      {R"({"platformUrl":")" + retired_public + R"("})", fallback},
      {R"({"platformUrl":")" + retired_public + R"(/"})", fallback},
      {R"({"platformUrl":" )" + retired_public + R"("})", " " + retired_public},
      {R"({"platformUrl":5})", fallback},
      {R"({"platformUrl":null})", fallback},
      {R"({})", fallback},
      {R"(["https://hub.example.com"])", fallback},
      {R"("https://hub.example.com")", fallback},
      {"not json", fallback},
      {"", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("<no file>"));
    testing::TempDir home;
    if (c.file) write_text(home / "accounts/hub.json", *c.file);
    EXPECT_EQ(read_hub_config(home.path()), c.expected);
  }
}

// What read_hub_config returns is checked by the address rule: a trailing
// slash goes, an empty address is invalid.
TEST(ReadHubConfig, StoredAddressesValidateAsCallersSeeThem) {
  testing::TempDir home;
  write_text(home / "accounts/hub.json", R"({"platformUrl":"https://hub.example.com/"})");
  EXPECT_THAT(validate_service_address(read_hub_config(home.path())),
              HoldsValue(Eq("https://hub.example.com")));
  write_text(home / "accounts/hub.json", R"({"platformUrl":""})");
  EXPECT_THAT(validate_service_address(read_hub_config(home.path())), FailsWith(Eq(kInvalid)));
  // The built-in default passes the rule itself.
  EXPECT_THAT(validate_service_address(default_hub_address()),
              HoldsValue(Eq(std::string(default_hub_address()))));
}

}  // namespace
}  // namespace zelqa::account
