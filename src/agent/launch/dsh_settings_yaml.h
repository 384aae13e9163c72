// The agent shell's own settings file, "settings.yaml" in the agent home: the
// host keeps its "locale:" and "ui-theme:" blocks in line with the user's
// settings, its "llm-rozodezi:" block in line with the company-model bridge,
// and leaves every other line as it finds it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/paths.h"
#include "base/result.h"

namespace zelqa::agent::launch {

inline constexpr std::string_view kDshSettingsFileName = "settings.yaml";
inline constexpr std::string_view kCompanyLlmSettingsFailedText = "无法保存对话连接配置";

// The locale the agent speaks for a language preference: "en" and "zh" stand
// for themselves; anything else ("system") follows this process's locale
// variables, and is "zh" when none of them is set to a usable text.
std::string ui_locale_detect(std::string_view language);

// The text with the top-level block `key` (such as "locale:") replaced by
// `block_lines` at the end: the key's line, and every indented or blank line
// after it, is dropped; the lines are joined by line feeds, with one at the end.
std::string replace_yaml_block(std::string_view text, std::string_view key,
                               const std::vector<std::string>& block_lines);

// Writes the locale for `language` into the agent's settings. A missing file
// starts empty; one that is there but cannot be read is left alone, so the
// agent's other settings are not lost. Failures are ignored.
void dsh_settings_yaml_update(const app::AppPaths& paths, std::string_view language);
// Writes `theme`, as given, into the agent's settings. A theme holding a line
// break or another control character would add lines to the file and is not
// written. Failures are ignored.
void dsh_settings_yaml_set(const app::AppPaths& paths, std::string_view theme);

// Writes the locale for `language` and `theme` (each when given) into the
// agent's settings with one replacement of the file, so that the two never
// get out of step with the user's settings. Either rule above applies to its
// own part. Failures are ignored.
void dsh_settings_yaml_apply(const app::AppPaths& paths, std::optional<std::string_view> language,
                             std::optional<std::string_view> theme);

// Sets the "llm-rozodezi:" block to the bridge at `bridge_url` (its base
// address, its key in ZELQA_COMPANY_LLM_KEY and, when `model_id` is given,
// that one model named "Zelqa"), or removes the block when no URL is given.
// Creates the agent home when missing. Fails with
// kCompanyLlmSettingsFailedText when the folder cannot be made, when a file
// that is there cannot be read (the agent's other settings would be lost),
// or when the write fails; a URL or model id holding a line break or another
// control character (it would add lines to the file) is refused the same way.
base::Result<void> dsh_settings_yaml_company_llm(const app::AppPaths& paths,
                                                 std::optional<std::string_view> bridge_url,
                                                 std::optional<std::string_view> model_id);

// The launch's three writers (theme, locale, provider, in that order) with
// one replacement of the file: the text `dsh_settings_yaml_set`,
// `dsh_settings_yaml_update` and `dsh_settings_yaml_company_llm` would leave,
// and the last one's failures.
base::Result<void> dsh_settings_yaml_launch(const app::AppPaths& paths, std::optional<std::string_view> theme,
                                            std::optional<std::string_view> language,
                                            std::optional<std::string_view> bridge_url,
                                            std::optional<std::string_view> model_id);

}  // namespace zelqa::agent::launch
