// The URL parser: the serialisation of whatever it accepts parses again to
// the same URL, part by part, and serialises to the same text.
#include <cstddef>
#include <cstdint>

#include "base/url.h"
#include "fuzz_check.h"

// Input that the parser refuses ends the run early; the checks concern accepted URLs only. The
// first reading is written with href, that text is parsed again, and the second reading is
// compared as whole text and then getter by getter.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zelqa::base::Url;
  const auto url = Url::parse(zelqa::fuzz::as_text(data, size));
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = Url::parse(href);
  ZELQA_FUZZ_CHECK(again.has_value(), "the serialisation of a URL is a URL");
  ZELQA_FUZZ_CHECK(again->href() == href, "serialising is idempotent");
  ZELQA_FUZZ_CHECK(again->scheme() == url->scheme(), "same scheme");
  ZELQA_FUZZ_CHECK(again->username() == url->username() && again->password() == url->password(),
                   "same credentials");
  ZELQA_FUZZ_CHECK(again->has_host() == url->has_host() && again->host() == url->host(),
                   "same host");
  ZELQA_FUZZ_CHECK(again->ipv4() == url->ipv4(), "same IPv4 address");
  ZELQA_FUZZ_CHECK(again->port() == url->port(), "same port");
  ZELQA_FUZZ_CHECK(
      again->path() == url->path() && again->has_opaque_path() == url->has_opaque_path(),
      "same path");
  ZELQA_FUZZ_CHECK(again->query() == url->query(), "same query");
  ZELQA_FUZZ_CHECK(again->fragment() == url->fragment(), "same fragment");
  // Checking the first reading is enough, since the schemes were compared above.
  ZELQA_FUZZ_CHECK(url->scheme().find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string::npos,
                   "the scheme is lower case");
  return 0;
}
