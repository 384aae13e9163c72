// The agent's configuration patch "cordis.patch.yml" in the agent home: a
// fixed persona, a reduced interface (seventeen built-in presets off), the
// program's own plug-ins, the user's tool connections and the program's own
// SSH tool server. The host rewrites it whole before every launch; the launch
// preparation then appends the company-model provider (launch_preparation.h).
//
// The file carries the users' tool variables, which are often tokens: it is
// written owner-only and replaced as one step. A tool connection holding a
// line break or another control character where it would be written is left
// out, so that one entry can neither break the file nor add entries of its own.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "app/paths.h"
#include "records/settings.h"

namespace zelqa::agent::launch {

inline constexpr std::string_view kAgentPatchFileName = "cordis.patch.yml";
// The agent's settings file as `write_agent_presets` creates it when missing.
inline constexpr std::string_view kDefaultDshSettingsText =
    "ui-onboarding:\n  welcomeNoticeVersion: 2026-08-13.1\nlocale:\n  preference: zh\nui-theme:\n  "
    "preference: system\n";

// The text between single quotes with every "'" doubled: a'b gives 'a''b'.
// Backslashes stay as they are.
std::string yaml_single_quote(std::string_view text);

// True when the text can stand inside a single-quoted YAML scalar and mean
// itself: UTF-8 without line breaks, control characters (tabs included), the
// Unicode line and paragraph separators, byte order marks or non-characters.
bool is_plain_yaml_text(std::string_view text);

// The persona: five lines of English, the same in every place it goes.
std::span<const std::string_view> agent_persona_lines();

// The whole text of "cordis.patch.yml" for these inputs: `document_runner` is
// the documents runtime's "index.mjs", `skill_router` the skill router's
// "index.js" in the agent's node_modules (two levels below the "@kavrel"
// folder, where the other plug-ins and the two preset patch files are looked
// for). Reads the preset files and looks at which plug-ins exist.
std::string agent_presets_text(const app::AppPaths& paths,
                               const std::filesystem::path& document_runner,
                               const std::filesystem::path& skill_router,
                               std::span<const records::McpServer> servers);

// Creates ".agent-presets/kavrel" in the agent home, writes
// "cordis.patch.yml" (owner-only, replaced as one step) and, when the agent
// has no "settings.yaml" yet, its default content. `appended` (the launch's
// company-model provider entry, launch_preparation.h) follows the presets in
// the same write, so the launch replaces the file once. Every failure is
// ignored; the answer says whether "cordis.patch.yml" was written.
bool write_agent_presets(const app::AppPaths& paths, const std::filesystem::path& document_runner,
                         const std::filesystem::path& skill_router,
                         std::span<const records::McpServer> servers,
                         std::string_view appended = {});

}  // namespace zelqa::agent::launch
