/*
 * Turns a model key into a small YAML text and back by scanning lines, without a YAML parser. On
 * the way in the key is trimmed, checked and then written; on the way out the file must be valid
 * UTF-8, the scan finds the key, and the caller gets just its masked form. The check and the scan
 * belong together: whatever the scan would strip from a value has to be trimmed or refused before
 * it is written.
 */
#include "app/agent_credentials.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/text_lines.h"
#include "base/utf8.h"

namespace zelqa::app {
namespace {

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";
// Below this many bytes a key is shown as bullets alone: five bytes at the
// front and four at the back would give away too much of a short key.
constexpr std::size_t kShortestShownKey = 16;
constexpr mode_t kOwnerOnly = 0600;

std::filesystem::path credentials_file(const AppPaths& paths) {
  return paths.dsh_home / kCredentialsFileName;
}

// The whole file, or none when it cannot be read (missing, a folder, no access).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && is_quote(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_quote(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// In the text that credentials_yaml_text writes, the blank line clears in_refs, "refs:" sets it,
// and the indented line after it yields the key. When "version:" occurs nowhere in the text, a
// matching line counts wherever it stands.
std::optional<std::string> credentials_yaml_has_ref(std::string_view text) {
  const bool versioned = text.find("version:") != std::string_view::npos;
  const std::string key_prefix = fmt::format("{}:", kModelKeyName);
  bool in_refs = false;
  for (const std::string_view line : base::split_lines(text)) {
    if (line.starts_with("refs:")) {
      in_refs = true;
      continue;
    }
    if (line.empty()) {
      in_refs = false;
    } else if (line.front() != ' ' && line.front() != '\t') {
      in_refs = false;
    }

    const std::string_view trimmed = base::trim_unicode(line);
    if (!trimmed.starts_with(key_prefix)) continue;
    if (!in_refs && versioned) continue;
    const std::string_view value =
        strip_quotes(base::trim_unicode(trimmed.substr(key_prefix.size())));
    // An empty value does not end the search; a later matching line can still give the key.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// At exactly 16 bytes, "abcdefghijklmnop" becomes "abcde", the bullets and "mnop", which leaves
// seven bytes hidden.
std::string mask_model_key(std::string_view key) {
  if (key.size() < kShortestShownKey) return std::string(kBullets);
  // The first five bytes and the last four, each less a character cut in two.
  return fmt::format("{}{}{}", base::utf8_prefix(key, 5), kBullets, base::utf8_suffix(key, 4));
}

records::CredentialState credentials_yaml_read(const AppPaths& paths) {
  const auto text = read_whole_file(credentials_file(paths));
  if (!text || !base::is_valid_utf8(*text)) return {};
  const auto key = credentials_yaml_has_ref(*text);
  if (!key) return {};
  return records::CredentialState{.has_key = true, .masked = mask_model_key(*key)};
}

// The key goes in raw, so it must have passed check_model_key; a line feed in it would start a new
// line of the file.
std::string credentials_yaml_text(std::string_view key) {
  if (key.empty()) return "version: 1\n\nrefs: {}\n";
  return fmt::format("version: 1\n\nrefs:\n  {}: {}\n", kModelKeyName, key);
}

base::Result<void> check_model_key(std::string_view key) {
  const auto characters = base::decode_utf8(key);
  if (!characters) return base::fail(std::string(kKeyRefusedText));
  // Tested as characters, not bytes: U+0085 is stored as C2 85, and the byte 85 also occurs inside
  // ordinary characters.
  for (const char32_t c : *characters) {
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);  // C0, DEL and C1
    const bool separator = c == 0x2028 || c == 0x2029;
    if (control || separator) return base::fail(std::string(kKeyRefusedText));
  }
  // An empty key passes, which lets credentials_yaml_write remove the stored one.
  if (!key.empty() && (is_quote(key.front()) || is_quote(key.back()))) {
    return base::fail(std::string(kKeyQuotedText));
  }
  return base::ok();
}

base::Result<void> credentials_yaml_write(const AppPaths& paths, std::string_view key) {
  const std::string_view trimmed = base::trim_unicode(key);
  TRY(check_model_key(trimmed));
  return base::write_file_atomically(credentials_file(paths), credentials_yaml_text(trimmed),
                                     {.mode = kOwnerOnly});
}

}  // namespace zelqa::app
