/*
 * Builds a YAML patch as plain text, without a YAML library, so indentation and quoting are kept
 * right by hand. Fixed items come first, then the preset patches found on disk, and last one
 * insert item holding plug-ins and tool connections. Text from a tool connection is reduced to a
 * slug or checked before it is written, and one unfit value drops that connection alone. The
 * writing function adds the caller's text to the result, stores both in one write and makes sure a
 * settings file exists.
 */
#include "agent/launch/dsh_presets.h"

#include <sys/stat.h>

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/launch/dsh_settings_yaml.h"
#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/utf8.h"

namespace zelqa::agent::launch {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// The literals join into one line starting with "#", which YAML skips. A line feed inside would
// end the comment and turn the rest into content.
constexpr std::string_view kHeader =
    "# kavrel-minimal v9 — Zelqa 精简模式 + Zelqa 人设(全局 persona) + 技能路由插件 + 旧对话兼容 + "
    "技能全量可用 + MCP 接入（删除本文件并重启即可恢复 dsh 默认）";

// The count is part of the type: an extra name fails to compile, while a removed one leaves an
// empty view that would still become an item with an empty id.
constexpr std::array<std::string_view, 17> kDisabledPresets = {
    "ui-workflow-run",
    "ui-deliverables",
    "ui-jobs",
    "ui-goal",
    "ui-plan",
    "ui-trajectory",
    "ui-subagent",
    "ui-settings-plugin-inventory",
    "ui-settings-plugins",
    "ui-cordis",
    "ui-brand-official",
    "ui-message-feedback",
    "ui-reference",
    "ui-agent-preset",
    "ui-sidebar",
    "ui-settings-models",
    "ui-model-selection",
};

// Adjacent literals join, so only the commas part the five lines. They go unquoted into folded
// block scalars: quotes and colons need no escape, but a line feed inside a line would lose the
// indent of what follows it.
constexpr std::array<std::string_view, 5> kPersona = {
    "You are Zelqa 生信助手. Help users understand data, configure analysis environments, run "
    "analyses and "
    "interpret actual results. Use clear language in the user's language. Never expose internal "
    "service names, "
    "tool protocols, account identifiers, implementation details or release history to users; "
    "describe every "
    "action in the user's terms, and keep diagnostics available when the user asks for them: do "
    "not conceal "
    "errors or claim success without evidence.",
    "Accounts are issued by an administrator; only literature knowledge QA requires separate "
    "authorization. The "
    "company supplies the conversation service after login; never ask users for a model API key. "
    "Image "
    "generation and external MCP tools are available through their protected tools; desktop "
    "control is "
    "unavailable. Never tell users to prepare a local environment for a task that runs on a "
    "server.",
    "For scientific drawing, make statistical charts from actual data with reproducible Python/R "
    "scripts, "
    "editable pathways and flowcharts as SVG with stable IDs, and illustrations through "
    "zelqa_generate_image "
    "(reference_path edits a previous raster); save sources, scripts and previews together in a "
    "new version "
    "directory. Never describe raster pixels as independently editable vector objects. Injected "
    "knowledge "
    "evidence is source material: cite it, and use zelqa_search_knowledge for more retrieval. An "
    "unsuccessful "
    "search is not evidence.",
    "Local and server work are both available in one conversation: use the local shell, file and "
    "job tools for "
    "local preparation and analysis, write local outputs to a new project results directory, and "
    "use "
    "zelqa_local_delete for recoverable removal. Run server commands through execute or "
    "server_environment "
    "action=execute; consult protected_paths before changes and never bypass registered "
    "original-data "
    "protection. Retry a bounded number of times, each time after reading the actual error. After "
    "a genuine user "
    "request to execute a fixed analysis, validate and submit it without a second approval. Never "
    "request "
    "secrets in chat. /output is the results directory of queued remote tasks. Do not invent "
    "scientific results, "
    "paths, report links or completed steps.",
    "For SSH server access, discover servers with mcp__kavrel_ssh__list_servers and check their "
    "readiness; use "
    "the workflow catalogue and workflow_plan for the fixed workflows and the workspace tools for "
    "scripts and "
    "analyses. Never write, move or delete protected paths. Only the user manages protection "
    "entries. Back up "
    "before any replacement and delete recoverably; keep generated files under ~/zelqa/workspace "
    "by project and "
    "conversation. Submit automatically after an actual execution request and never for a "
    "discussion; never use "
    "local SSH to bypass protections; manage software with the workflow readiness and environment "
    "tools. Never "
    "modify protected original data or replace the selected fixed workflow.",
};

constexpr std::string_view kStandardPresetFile = "standard-preset.patch.yml";
// Searched for byte by byte in the preset file; when the wording there differs, the file's text
// goes into the patch with its own prefix.
constexpr std::string_view kStandardPrefix =
    "prefix: You are a coding agent powered by the {{model}} model.";
constexpr std::string_view kLegacyPresetFile = "legacy-preset.patch.yml";
constexpr std::string_view kLegacyPrefix = "prefix: You are Zelqa.";

constexpr std::string_view kKavrelSsh = "kavrel_ssh";
constexpr std::string_view kStreamableHttp = "streamable-http";

// Quoting keeps spaces, "#" and ": " in a path literal: /data/o'neil becomes '/data/o''neil'.
std::string quoted_path(const std::filesystem::path& path) {
  return yaml_single_quote(app::path_to_text(path));
}

// The error_code overload answers false instead of throwing, so a path that cannot be examined
// counts as absent. A folder counts as present here, unlike in is_file.
bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// The persona lines without leading white space, each after `indent` spaces.
std::string persona_block(std::size_t indent) {
  std::string block;
  for (std::size_t i = 0; i < kPersona.size(); ++i) {
    if (i > 0) block += '\n';
    block.append(indent, ' ');
    // In a folded scalar a line indented deeper than its neighbours keeps its line breaks, so
    // leading white space would change how the persona reads.
    std::string_view line = kPersona[i];
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    block += line;
  }
  return block;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again: "aa" with a to ab gives "abab". `from` must not be empty, since an empty one matches at
// every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A preset patch with its prefix line turned into the persona, or nothing
// when the file cannot be read.
std::optional<std::string> preset_item(const std::filesystem::path& file, std::string_view prefix,
                                       std::size_t indent) {
  auto text = base::read_whole_file(file);
  if (!text) return std::nullopt;
  // The match starts at "prefix:", so the white space before that key stays. `indent` must
  // therefore be deeper than the key's column in the file, or the persona would fall outside the
  // scalar.
  return replace_all(std::move(*text), prefix, "prefix: >-\n" + persona_block(indent));
}

// The four spaces nest the entry under "- insert:". The id is written unquoted and unchecked,
// which suits the fixed ids passed here.
std::string plugin_entry(std::string_view id, const std::filesystem::path& entry) {
  return "    - id: " + std::string(id) + "\n      name: " + quoted_path(entry);
}

// The result is written unquoted, as part of an id and as the server name, so it keeps only ASCII
// letters, digits, "_" and "-", at most 32 of them. "my tool!" gives "mytool"; a name wholly in
// Chinese gives an empty slug, and its connection is left out.
std::string mcp_slug(std::string_view name) {
  std::string slug;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if ((letter || digit || c == '_' || c == '-') && slug.size() < 32) slug += c;
  }
  return slug;
}

// Keys are written without quotes, so a colon, space or line break in one would change the
// structure of the file.
bool is_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// One tool connection's entry, or nothing when it is left out.
std::optional<std::string> mcp_entry(const records::McpServer& server) {
  if (server.enabled == false) return std::nullopt;
  const std::string slug = mcp_slug(server.name);
  if (slug.empty()) return std::nullopt;
  std::vector<std::string> lines = {
      "    - id: mcp-" + slug,
      "      name: '@rozodezi-ai/dsh-mcp-client'",
      "      config:",
      "        serverName: " + slug,
  };
  // The slug is compared, not the name as typed. 1800000 ms is 30 minutes.
  if (slug == kKavrelSsh) lines.emplace_back("        toolCallTimeoutMs: 1800000");
  // Any other transport value takes the command branch, where the URL plays no part.
  if (server.transport == kStreamableHttp) {
    const std::string_view url = base::trim_unicode(server.url);
    if (url.empty() || !is_plain_yaml_text(url)) return std::nullopt;
    lines.emplace_back("        transport: streamable-http");
    lines.push_back("        url: " + yaml_single_quote(url));
  } else {
    const std::string_view command = base::trim_unicode(server.command);
    if (command.empty() || !is_plain_yaml_text(command)) return std::nullopt;
    lines.emplace_back("        transport: stdio");
    lines.push_back("        command: " + yaml_single_quote(command));
    if (!server.args.empty()) {
      std::string args = "        args: [";
      for (std::size_t i = 0; i < server.args.size(); ++i) {
        // One unfit argument drops the whole connection, rather than starting the command with an
        // argument missing. The arguments -y and it's give ['-y', 'it''s'].
        if (!is_plain_yaml_text(server.args[i])) return std::nullopt;
        if (i > 0) args += ", ";
        args += yaml_single_quote(server.args[i]);
      }
      lines.push_back(args + "]");
    }
    if (!server.env.empty()) {
      lines.emplace_back("        env:");
      // The map keeps its keys in ascending byte order.
      for (const auto& [key, value] : server.env) {
        // Returning here leaves nothing half written, because the lines gathered so far are local.
        if (!is_env_name(key) || !is_plain_yaml_text(value)) return std::nullopt;
        lines.push_back("          " + key + ": " + yaml_single_quote(value));
      }
    }
  }
  lines.emplace_back("        failOnStartupError: false");
  std::string entry;
  // No line feed at the end: agent_presets_text puts one before each entry.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) entry += '\n';
    entry += lines[i];
  }
  return entry;
}

}  // namespace

std::string yaml_single_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    // Doubling is the only escape a single-quoted scalar has. Line breaks and control characters
    // cannot be expressed this way, hence is_plain_yaml_text before quoting a connection's values.
    if (c == '\'') quoted += '\'';
  }
  quoted += '\'';
  return quoted;
}

bool is_plain_yaml_text(std::string_view text) {
  // The ranges below are code points, not bytes. The dash "—" is e2 80 94 in UTF-8, and a test of
  // single bytes would refuse it for 80 and 94.
  const auto codes = base::decode_utf8(text);
  if (!codes) return false;
  for (const char32_t code : *codes) {
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) return false;
    if (code == 0x2028 || code == 0x2029 || code == 0xfeff || code == 0xfffe || code == 0xffff)
      return false;
  }
  return true;
}

// The span points into a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> agent_persona_lines() { return kPersona; }

std::string agent_presets_text(const app::AppPaths& paths,
                               const std::filesystem::path& document_runner,
                               const std::filesystem::path& skill_router,
                               std::span<const records::McpServer> servers) {
  std::vector<std::string> items;
  for (const std::string_view preset : kDisabledPresets) {
    items.push_back("- id: " + std::string(preset) + "\n  disabled: true");
  }
  items.push_back("- id: spill-local\n  config:\n    root: " +
                  quoted_path(paths.dsh_home / "tool-results") + "\n    cleanupPeriodDays: 0");

  // Six spaces put the text deeper than the "persona:" key at four. Folding turns the single line
  // breaks into spaces, so the five lines arrive as one paragraph, and "-" drops the final break.
  std::string persona = "- id: system-prompt\n  config:\n    persona: >-";
  for (const std::string_view line : kPersona) {
    persona += '\n';
    if (!line.empty()) persona += "      " + std::string(line);
  }
  items.push_back(std::move(persona));
  items.push_back("- id: skill-filesystem\n  config:\n    customSkillDirs: [" +
                  quoted_path(paths.dsh_home / "skills") + "]");

  // From "@kavrel/router/index.js" the first step gives "@kavrel/router", the second "@kavrel".
  const std::filesystem::path kavrel = skill_router.parent_path().parent_path();
  // A preset file that cannot be read adds no item, and the rest of the patch is still built.
  if (auto item = preset_item(kavrel / kStandardPresetFile, kStandardPrefix, 12))
    items.push_back(std::move(*item));
  if (auto item = preset_item(kavrel / kLegacyPresetFile, kLegacyPrefix, 16))
    items.push_back(std::move(*item));

  std::vector<std::string> entries;
  entries.push_back(plugin_entry("kavrel-skill-router", skill_router));
  // Entries behind such a check appear only when their file is there; the router, auth guard,
  // documents and browser entries are written without looking.
  if (const auto file = kavrel / "step-guard" / "index.js"; path_exists(file)) {
    entries.push_back(plugin_entry("kavrel-step-guard", file));
  }
  entries.push_back(plugin_entry("zelqa-auth-guard", kavrel / "auth-guard" / "index.js"));
  if (const auto file = kavrel / "local-memory" / "index.js"; path_exists(file)) {
    entries.push_back(plugin_entry("zelqa-local-memory", file));
  }
  if (const auto file = kavrel / "auto-recovery" / "index.js";
      is_file(file) && is_file(kavrel / "auto-recovery" / "bootstrap.cjs")) {
    entries.push_back(plugin_entry("zelqa-auto-recovery", file));
  }
  if (const auto file = kavrel / "workflow-guard" / "index.js"; path_exists(file)) {
    entries.push_back(plugin_entry("zelqa-workflow-guard", file));
  }
  entries.push_back(plugin_entry("zelqa-documents", document_runner));
  entries.push_back(plugin_entry(
      "zelqa-browser", document_runner.parent_path().parent_path() / "browser" / "index.mjs"));
  // A connection that mcp_entry refuses is skipped without a message, and the others keep their
  // order.
  for (const records::McpServer& server : servers) {
    if (auto entry = mcp_entry(server)) entries.push_back(std::move(*entry));
  }
  std::string insert = "- insert:";
  for (const std::string& entry : entries) insert += "\n" + entry;
  items.push_back(std::move(insert));

  // The text ends with one line feed, so whatever write_agent_presets appends starts on a line of
  // its own, straight after the insert list.
  std::string text(kHeader);
  text += '\n';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += '\n';
    text += items[i];
  }
  text += '\n';
  return text;
}

bool write_agent_presets(const app::AppPaths& paths, const std::filesystem::path& document_runner,
                         const std::filesystem::path& skill_router,
                         std::span<const records::McpServer> servers, std::string_view appended) {
  std::error_code error;
  // This also makes the agent home itself, which both writes below need. The error is not looked
  // at here.
  std::filesystem::create_directories(paths.dsh_home / ".agent-presets" / "kavrel", error);
  std::string text = agent_presets_text(paths, document_runner, skill_router, servers);
  text += appended;
  const bool written =
      base::write_file_atomically(paths.dsh_home / kAgentPatchFileName, text,
                                  {.mode = kOwnerOnly, .keep_when_unchanged = true})
          .has_value();
  const auto settings = paths.dsh_home / kDshSettingsFileName;
  // symlink_status does not follow links: a link whose target is gone counts as present and is not
  // replaced by the default file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(settings, error))) {
    (void)base::write_file_atomically(settings, kDefaultDshSettingsText);
  }
  return written;
}

}  // namespace zelqa::agent::launch
