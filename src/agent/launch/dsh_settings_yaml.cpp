#include "agent/launch/dsh_settings_yaml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/text_lines.h"
#include "base/utf8.h"
#include "os/environment.h"

namespace zelqa::agent::launch {
namespace {

constexpr std::string_view kLocaleKey = "locale:";
constexpr std::string_view kThemeKey = "ui-theme:";
constexpr std::string_view kPreferencePrefix = "  preference: ";
constexpr std::string_view kCompanyLlmKey = "llm-rozodezi:";

// The whole file; a missing file is empty; none when it exists but cannot be
// read (a folder, no access, a read error).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = base::read_whole_file(path);
  if (text) return std::move(*text);
  return text.error() == ENOENT ? std::optional<std::string>(std::string()) : std::nullopt;
}

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// Replaces the blocks of `changes` (key, value) in one write of the file, so
// that a crash never leaves some of them changed and others not.
void set_blocks(const app::AppPaths& paths, const std::vector<std::pair<std::string_view, std::string>>& changes) {
  if (changes.empty()) return;
  const auto file = paths.dsh_home / kDshSettingsFileName;
  // The agent's other settings live in the same file: a file that is there but
  // cannot be read is left alone rather than replaced by these blocks.
  const auto old_text = read_whole_file(file);
  if (!old_text) return;
  std::string text = *old_text;
  for (const auto& [key, value] : changes) {
    text = replace_yaml_block(text, key, {std::string(key), std::string(kPreferencePrefix) + value});
  }
  (void)base::write_file_atomically(file, text);
}

}  // namespace

std::string ui_locale_detect(std::string_view language) {
  if (language == "en" || language == "zh") return std::string(language);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"}) {
    const auto value = os::get_env(name);
    if (!value || value->empty() || !base::is_valid_utf8(*value)) continue;
    const bool chinese = value->size() >= 2 &&
                         std::tolower(static_cast<unsigned char>((*value)[0])) == 'z' &&
                         std::tolower(static_cast<unsigned char>((*value)[1])) == 'h';
    return chinese ? "zh" : "en";
  }
  // The variables are all this platform has to ask; with none of them set
  // there is nothing that says the user reads English, and the agent's own
  // default is Chinese.
  return "zh";
}

std::string replace_yaml_block(std::string_view text, std::string_view key,
                               const std::vector<std::string>& block_lines) {
  std::string out;
  bool in_block = false;
  for (std::string_view line : base::split_lines(text)) {
    // A stray "\r" ending the last line is dropped too: every line is
    // written back with "\n" alone.
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with(key)) {
      in_block = true;
      continue;
    }
    if (in_block && (line.starts_with(' ') || line.starts_with('\t') || base::is_blank(line)))
      continue;
    in_block = false;
    out.append(line);
    out.push_back('\n');
  }
  for (const std::string& line : block_lines) {
    out.append(line);
    out.push_back('\n');
  }
  return out;
}

void dsh_settings_yaml_update(const app::AppPaths& paths, std::string_view language) {
  dsh_settings_yaml_apply(paths, language, std::nullopt);
}

void dsh_settings_yaml_set(const app::AppPaths& paths, std::string_view theme) {
  dsh_settings_yaml_apply(paths, std::nullopt, theme);
}

void dsh_settings_yaml_apply(const app::AppPaths& paths, std::optional<std::string_view> language,
                             std::optional<std::string_view> theme) {
  std::vector<std::pair<std::string_view, std::string>> changes;
  if (language) changes.emplace_back(kLocaleKey, ui_locale_detect(*language));
  if (theme && !has_control_character(*theme)) changes.emplace_back(kThemeKey, std::string(*theme));
  set_blocks(paths, changes);
}

base::Result<void> dsh_settings_yaml_company_llm(const app::AppPaths& paths,
                                                 std::optional<std::string_view> bridge_url,
                                                 std::optional<std::string_view> model_id) {
  return dsh_settings_yaml_launch(paths, std::nullopt, std::nullopt, bridge_url, model_id);
}

base::Result<void> dsh_settings_yaml_launch(const app::AppPaths& paths, std::optional<std::string_view> theme,
                                            std::optional<std::string_view> language,
                                            std::optional<std::string_view> bridge_url,
                                            std::optional<std::string_view> model_id) {
  const auto refused = [] { return base::fail(std::string(kCompanyLlmSettingsFailedText)); };
  if ((bridge_url && has_control_character(*bridge_url)) || (model_id && has_control_character(*model_id))) {
    return refused();
  }
  std::error_code error;
  std::filesystem::create_directories(paths.dsh_home, error);
  if (error) return refused();
  const auto file = paths.dsh_home / kDshSettingsFileName;
  const auto old_text = read_whole_file(file);
  if (!old_text) return refused();
  std::string text = *old_text;
  // In the order of the launch's three writers: theme, locale, provider.
  if (theme && !has_control_character(*theme)) {
    text = replace_yaml_block(text, kThemeKey, {std::string(kThemeKey), std::string(kPreferencePrefix) + std::string(*theme)});
  }
  if (language) {
    text = replace_yaml_block(text, kLocaleKey,
                              {std::string(kLocaleKey), std::string(kPreferencePrefix) + ui_locale_detect(*language)});
  }
  std::vector<std::string> block;
  if (bridge_url) {
    block = {std::string(kCompanyLlmKey), "  baseURL: " + std::string(*bridge_url),
             "  apiKeyEnv: ZELQA_COMPANY_LLM_KEY"};
    if (model_id) {
      block.emplace_back("  models:");
      block.push_back("    - id: " + std::string(*model_id));
      block.emplace_back("      name: Zelqa");
    }
  }
  text = replace_yaml_block(text, kCompanyLlmKey, block);
  // Every launch comes here; mostly nothing has changed since the last.
  if (!base::write_file_atomically(file, text, {.keep_when_unchanged = true})) return refused();
  return base::ok();
}

}  // namespace zelqa::agent::launch
