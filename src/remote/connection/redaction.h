// Redaction of texts that went to or came from a user's server before they
// are written into an audit record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa::remote::connection {

inline constexpr std::string_view kRedactedSecret = "[已隐藏凭据]";
inline constexpr std::string_view kRedactedPrivateKey = "[已隐藏私钥内容]";
inline constexpr std::string_view kRedactedLine = "[已隐藏含凭据的行]";
inline constexpr std::string_view kRedactionCutMark = "[日志摘要已截断]";

// The text with every occurrence of each non-empty secret replaced by
// kRedactedSecret; the whole text becomes kRedactedPrivateKey when it then
// holds "PRIVATE KEY-----"; otherwise "\r\n" line ends become "\n", a final
// line end is dropped, every line that names a credential (see below) becomes
// kRedactedLine, and a text over `max_bytes` is cut at a character boundary
// and ends with "\n" and kRedactionCutMark.
//
// A line names a credential when its ASCII lower-case form holds "password",
// "passwd", "passphrase", "api_key", "apikey", "api-key", "token", "secret",
// "authorization", "bearer ", the prefix "sk-" of model-service API keys or
// the prefix "akia" of cloud access-key ids. This catches credentials that are
// not the server's own (an exported API token, a login header), which the
// secret list cannot know.
//
// Every byte covered by an occurrence of any secret is hidden, also when one
// secret contains another or two occurrences overlap: each run of overlapping
// occurrences becomes one marker, so no part of a secret stays readable.
std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets,
                           std::size_t max_bytes);

}  // namespace zelqa::remote::connection
