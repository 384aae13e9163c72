// The agent shell's credentials file ".credentials.yaml" in the agent home,
// where the agent shell reads the user's model key under the name
// ROZODEZI_API_KEY, and the masked form in which the page sees that key.
//
// The file keeps the form the agent shell reads (the key unquoted), but it
// holds a secret in the clear: it is written owner-only and replaced as a
// whole, and a key that could add lines to it is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/paths.h"
#include "base/result.h"
#include "records/settings.h"

namespace zelqa::app {

inline constexpr std::string_view kCredentialsFileName = ".credentials.yaml";
inline constexpr std::string_view kModelKeyName = "ROZODEZI_API_KEY";
inline constexpr std::string_view kKeyRefusedText = "密钥不能包含换行或其他控制字符";
// The file's key reader drops quotes at both ends of the value by design (a
// hand-written file may quote the key), so a key that begins or ends with a
// quote would read back as another key.
inline constexpr std::string_view kKeyQuotedText = "密钥不能以引号（' 或 \"）开头或结尾";

// The key stored in a credentials file's text, or none. A versioned file
// holds it indented under "refs:"; a legacy file (without "version:") on a
// top-level line. Quotes around the value are dropped.
std::optional<std::string> credentials_yaml_has_ref(std::string_view text);

// The key as the page may see it: four bullets (U+2022) for a key shorter
// than 16 bytes, else its first 5 bytes, the bullets and its last 4 bytes,
// both ends cut at character boundaries so the result stays UTF-8.
std::string mask_model_key(std::string_view key);

// The state of the stored key; a missing, unreadable or non-UTF-8 file has no key.
records::CredentialState credentials_yaml_read(const AppPaths& paths);

// The file's content for a key: the versioned form with the key, or, for an
// empty key, the versioned form without one.
std::string credentials_yaml_text(std::string_view key);

// Refuses a key (already trimmed) that the file could not give back as it
// is: one holding a control character or a line separator (written unquoted,
// it would add lines to the file; kKeyRefusedText), one that begins or ends
// with a quote (the reader drops those; kKeyQuotedText), and bytes that are
// not UTF-8 (the reader takes such a file for no key; kKeyRefusedText). Every
// other key reads back unchanged from credentials_yaml_text.
base::Result<void> check_model_key(std::string_view key);

// Stores the key, trimmed (an empty or blank key removes it). Refuses what
// check_model_key refuses, with its text, and leaves the file alone. The file is replaced atomically and owner-only, so a
// failed write leaves the old file whole; the failure names the step.
base::Result<void> credentials_yaml_write(const AppPaths& paths, std::string_view key);

}  // namespace zelqa::app
