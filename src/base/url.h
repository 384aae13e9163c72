// Absolute URLs by the WHATWG URL Standard: the part of it that service
// addresses and web links need (no base URLs, no setters).
//
// Limit of this parser: host names with characters outside ASCII are turned
// into their "xn--" form only when every such character is one that the
// Unicode IDNA mapping leaves unchanged and that needs no bidirectional or
// joiner checks (lower-case Latin, Greek and Cyrillic letters, kana, Hangul
// syllables and the basic CJK ideographs). Any other such host is refused
// rather than mapped differently from a browser.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqa::base {

// "%XY" turned into the byte 0xXY; a "%" without two hex digits stays.
std::string percent_decode(std::string_view bytes);

class Url {
 public:
  // Parses `input` as an absolute URL. The error text is for logs only;
  // callers answer their own texts.
  static Result<Url> parse(std::string_view input);

  // The serialisation of the whole URL.
  std::string href() const;

  // Lower case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // True for http, https, ws, wss, ftp and file.
  bool is_special() const;
  // Percent-encoded as the parser left them; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // The URL has a host (possibly the empty host of "file:///x").
  bool has_host() const { return host_.has_value(); }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"); empty when none.
  std::string host() const { return host_.value_or(std::string()); }
  // The host's IPv4 address when the host is one.
  std::optional<std::uint32_t> ipv4() const { return ipv4_; }
  // Absent when not given or equal to the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }

  // The serialised path ("/" for "http://a").
  std::string path() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // Absent and empty differ: "http://a/" has no query, "http://a/?" an empty one.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint32_t> ipv4_;
  std::optional<std::uint16_t> port_;
  std::optional<std::string> opaque_path_;
  std::vector<std::string> path_segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace zelqa::base
