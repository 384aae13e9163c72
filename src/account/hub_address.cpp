/*
 * Works out the hub address and checks the addresses and links the program is about to use.
 * Reading and checking are separate: the readers return the stored text unchecked, and a caller
 * such as `hub_admin_open` then passes it to `validate_service_address`. Both ways of reading the
 * file end in `hub_address_of_config`, so they agree on the default and on retired addresses.
 */
#include "account/hub_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "account/account_context.h"
#include "account/account_home.h"
#include "base/file_identity.h"
#include "base/read_file.h"
#include "base/url.h"
#include "base/utf8.h"

namespace zelqa::account {
namespace {

std::string_view trim_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

bool is_private_ipv4(std::uint32_t address) {
  return (address >> 24) == 10 || (address >> 20) == ((172u << 4) | 1u) ||
         (address >> 16) == ((192u << 8) | 168u);
}

base::Result<std::string> validate_address_text(std::string_view text) {
  const auto url = base::Url::parse(base::trim_unicode(text));
  if (!url) return base::fail("服务地址无效");
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment() ||
      url->path() != "/") {
    return base::fail("请填写服务地址，不包含路径、账号或查询参数");
  }
  const std::string host = url->host();
  const bool local = is_loopback_host(host) || (url->ipv4() && is_private_ipv4(*url->ipv4()));
  if (!(url->scheme() == "https" || (url->scheme() == "http" && local))) {
    return base::fail("公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机");
  }
  return std::string(trim_trailing_slashes(url->href()));
}

// The `platformUrl` of a "hub.json" text, as `read_hub_config` gives it.
std::string hub_address_of_config(std::string_view text) {
  // With exceptions off, broken JSON yields a discarded value, which is no object and so ends in
  // the default.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::string(default_hub_address());
  const auto member = json.find("platformUrl");
  if (member == json.end() || !member->is_string()) return std::string(default_hub_address());
  auto stored = member->get<std::string>();
  for (const auto retired : retired_hub_addresses()) {
    if (trim_trailing_slashes(stored) == retired) return std::string(default_hub_address());
  }
  return stored;
}

}  // namespace

std::string_view default_hub_address() { return ZELQA_DEFAULT_HUB_VALUE; }

std::array<std::string_view, 2> retired_hub_addresses() {
  return {ZELQA_RETIRED_HUB_PRIVATE_VALUE, ZELQA_RETIRED_HUB_PUBLIC_VALUE};
}

std::string read_hub_config() { return read_hub_config(account_home_dir()); }

std::string read_hub_config(const std::filesystem::path& account_home) {
  // Read on every access check: a plain read, without a stream's set-up.
  const int fd = ::open((account_home / "accounts/hub.json").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(default_hub_address());
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(fd);
      // A failed read drops the text collected so far, so that half a file is not parsed as if it
      // were whole.
      if (got < 0) return std::string(default_hub_address());
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return hub_address_of_config(text);
}

std::string read_hub_config(AccountContext& context) {
  const std::filesystem::path& file = account_home_files(account_home_dir()).hub_config;
  auto& memory = context.hub_config();
  // A file that cannot be looked at cannot be opened either.
  const auto identity = base::file_identity(file);
  if (!identity) return std::string(default_hub_address());
  if (auto kept = memory.find(file, *identity)) return std::move(*kept);
  base::FileIdentity read_identity;
  // The identity is taken again with the read: if the file was replaced after the first look, the
  // text is still kept under the identity it belongs to.
  auto text = base::read_whole_file(file, read_identity);
  if (!text) return std::string(default_hub_address());
  if (auto same = memory.find_same_text(file, *text, read_identity)) return std::move(*same);
  std::string address = hub_address_of_config(*text);
  // Moves the text away, so the address must be worked out first. The defaults returned above for
  // an unreadable file are not kept; the next call looks again.
  memory.keep(file, read_identity, std::move(*text), address);
  return address;
}

base::Result<std::string> validate_service_address(std::string_view text) {
  // The access check asks about the same address on every request: the last
  // answer of this thread is kept (the rule depends on the text alone).
  thread_local std::optional<std::pair<std::string, base::Result<std::string>>> last;
  // Refusals are kept like accepted addresses. There is one slot, keyed by the untrimmed text, so
  // two spellings used in turn replace each other.
  if (last && last->first == text) return last->second;
  auto answer = validate_address_text(text);
  last.emplace(std::string(text), answer);
  return answer;
}

base::Result<std::string> check_external_link(std::string_view text) {
  const auto url = base::Url::parse(text);
  if (!url) return base::fail("链接无效");
  // Unlike a service address, a link may carry a path and a query, and plain http is accepted for
  // public hosts too.
  if ((url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) {
    return base::fail("仅允许打开网页链接");
  }
  return url->href();
}

}  // namespace zelqa::account
