#include "remote/connection/redaction.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/ascii.h"
#include "base/text_lines.h"
#include "base/utf8.h"

namespace zelqa::remote::connection {
namespace {

// Hides every occurrence of every secret. Occurrences are found in the
// original text, overlapping ones included, and each run of overlapping spans
// is replaced by one marker. Replacing secrets one after the other would leave
// the tail of a longer secret readable when a shorter one inside it went first.
std::string hide_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end)
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      spans.emplace_back(at, at + secret.size());
    }
  }
  if (spans.empty()) return std::string(text);
  std::ranges::sort(spans);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    // Spans that overlap (not those that merely touch) join one run.
    for (++i; i < spans.size() && spans[i].first < end; ++i) end = std::max(end, spans[i].second);
    out.append(text.substr(copied, begin - copied));
    out.append(kRedactedSecret);
    copied = end;
  }
  out.append(text.substr(copied));
  return out;
}

constexpr std::array<std::string_view, 12> kCredentialWords = {
    "password", "passwd", "passphrase",    "api_key", "apikey", "api-key",
    "token",    "secret", "authorization", "bearer ", "sk-",    "akia"};

bool names_credential(std::string_view line) {
  const std::string lower = base::ascii_lowercase(line);
  return std::ranges::any_of(kCredentialWords, [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
}

// "\r\n" and "\n" end lines; a final line end starts no further line; a line
// that names a credential is hidden whole; the lines are joined with "\n".
std::string hide_credential_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const std::string_view line : base::split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(names_credential(line) ? kRedactedLine : line);
  }
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::size_t max_bytes) {
  const std::string hidden = hide_secrets(text, secrets);
  if (hidden.find("PRIVATE KEY-----") != std::string::npos) return std::string(kRedactedPrivateKey);
  std::string result = hide_credential_lines(hidden);
  if (result.size() <= max_bytes) return result;
  std::string cut(base::utf8_prefix(result, max_bytes));
  cut.push_back('\n');
  cut.append(kRedactionCutMark);
  return cut;
}

}  // namespace zelqa::remote::connection
