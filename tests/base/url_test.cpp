// What Node's `URL` cannot show us: absent against empty parts, the IPv4
// value of a host, and input that is not UTF-8.
#include "base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zelqa::base {
namespace {

using testing::FailsWith;

// A bare "?" or "#" gives an empty query or fragment, which differs from none.
TEST(Url, KeepsAbsentAndEmptyQueryAndFragmentApart) {
  struct Case {
    const char* input;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
  };
  const Case cases[] = {
      {"http://a/", std::nullopt, std::nullopt},
      {"http://a/?", "", std::nullopt},
      {"http://a/#", std::nullopt, ""},
      {"http://a/?#", "", ""},
      {"http://a/?x#y", "x", "y"},
      {"foo:bar?", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->href(), c.input);
  }
}

// Hosts that are IPv4 addresses in any notation carry their value; names and
// IPv6 addresses carry none.
TEST(Url, ReportsTheIpv4ValueOfTheHost) {
  struct Case {
    const char* input;
    std::optional<std::uint32_t> ipv4;
  };
  const Case cases[] = {
      {"http://0x7f.1/", 0x7f000001u},
      {"http://10.0.0.5:8080/", 0x0a000005u},
      {"http://192.168.1.20/", 0xc0a80114u},
      {"http://4294967295/", 0xffffffffu},
      {"http://localhost/", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"foo://127.0.0.1/", std::nullopt},  // an opaque host is never an address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->ipv4(), c.ipv4);
  }
}

// Bytes that are not UTF-8 are refused rather than guessed at, wherever they stand.
TEST(Url, RefusesInputThatIsNotUtf8) {
  for (const char* input : {"http://a/\xff", "http://\xc3/", "http://a/?\xed\xa0\x80", "\x80http://a/"}) {
    SCOPED_TRACE(::testing::PrintToString(input));
    EXPECT_THAT(Url::parse(input), FailsWith(::testing::_));
  }
}

}  // namespace
}  // namespace zelqa::base
