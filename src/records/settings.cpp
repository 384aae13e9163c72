/*
 * Turns McpServer records from JSON into C++ values and back, and writes Settings and
 * CredentialState as JSON. Reading goes through a field reader that knows the key list: the first
 * bad field ends the read, and its error gains a path as it passes up through the list. Writing
 * builds ordered_json objects, which keep insertion order, so the order of the assignments is the
 * order of the keys in the output. Settings as a whole are written here but not read.
 */
#include "records/settings.h"

#include <array>
#include <string_view>

#include "base/json_fields.h"

namespace zelqa::records {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The order is also the meaning of the array form: ["a", "stdio", "run"] gives name, transport and
// command. Moving a key changes how such arrays are read.
constexpr std::array<std::string_view, 7> kMcpKeys = {"name", "transport", "command", "args",
                                                      "url",  "env",       "enabled"};
// With 1 as the least count, an array may stop after `name`, and the later fields take their
// defaults.
constexpr base::RecordShape kMcpShape{"McpServer", kMcpKeys, 1};

}  // namespace

base::FieldResult<McpServer> read_mcp_server(const json& value) {
  // The array form's own limit, in the words the record has always used.
  if (value.is_array() && value.size() > kMcpKeys.size()) {
    // An array of eight stops here before a field is read. An object with eight keys goes on,
    // since its extra keys are skipped by name.
    return base::field_fail("an McpServer array has at most seven values");
  }
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kMcpShape));
  // The field reader calls a function of one JSON value, so these two bind the reader for the
  // elements.
  const auto text_list = [](const json& v) { return base::read_list(v, base::read_string); };
  const auto text_map = [](const json& v) { return base::read_map(v, base::read_string); };
  McpServer server;
  TRY_ASSIGN(server.name, f.required("name", base::read_string));
  // The default given here overwrites the member initialiser in McpServer, so the two "stdio"
  // texts must stay equal.
  TRY_ASSIGN(server.transport, f.or_default("transport", base::read_string, "stdio"));
  TRY_ASSIGN(server.command, f.or_default("command", base::read_string, ""));
  TRY_ASSIGN(server.args, f.or_default("args", text_list, {}));
  TRY_ASSIGN(server.url, f.or_default("url", base::read_string, ""));
  TRY_ASSIGN(server.env, f.or_default("env", text_map, {}));
  // Stays optional so that "never set" is kept apart from an explicit false and is written back as
  // null.
  TRY_ASSIGN(server.enabled, f.nullable("enabled", base::read_bool));
  return server;
}

base::FieldResult<std::vector<McpServer>> read_mcp_servers(const json& value) {
  return base::read_list(value, read_mcp_server, "an array");
}

base::Result<McpServer> mcp_server_from_json(const json& value) {
  return base::to_result(read_mcp_server(value));
}

base::Result<std::vector<McpServer>> mcp_servers_from_json(const json& value) {
  auto servers = read_mcp_servers(value);
  // The list's own paths start at an index; `under` puts the key before it, so "[0].url" becomes
  // "mcpServers[0].url".
  if (!servers) return base::fail(std::move(servers).error().under("mcpServers").text());
  return std::move(*servers);
}

ordered_json mcp_server_to_json(const McpServer& server) {
  ordered_json out = ordered_json::object();
  out["name"] = server.name;
  out["transport"] = server.transport;
  out["command"] = server.command;
  out["args"] = server.args;
  out["url"] = server.url;
  // Starting from an object makes an empty map come out as {} and not as null.
  ordered_json env = ordered_json::object();
  for (const auto& [name, text] : server.env) env[name] = text;  // std::map: byte order
  out["env"] = std::move(env);
  // Both branches are wrapped because a bool and nullptr have no common type for the conditional.
  out["enabled"] = server.enabled ? ordered_json(*server.enabled) : ordered_json(nullptr);
  return out;
}

// A new setting needs an assignment here at the same place as in kSettingsKeys; nothing in this
// function checks the two against each other. The result holds both API keys in full.
ordered_json settings_to_json(const Settings& s) {
  ordered_json out = ordered_json::object();
  out[kUseChinaMirrorKey] = s.use_china_mirror;
  out[kWorkspaceKey] = s.workspace;
  out[kOnboardedKey] = s.onboarded;
  out[kThemeKey] = s.theme;
  out[kLanguageKey] = s.language;
  out[kModeKey] = s.mode;
  out[kOfflineBaseUrlKey] = s.offline_base_url;
  out[kOfflineModelKey] = s.offline_model;
  out[kOfflineApiKeyKey] = s.offline_api_key;
  out[kRemoteDshUrlKey] = s.remote_dsh_url;
  out[kPlatformUrlKey] = s.platform_url;
  out[kCurrentProjectIdKey] = s.current_project_id;
  out[kRagflowUrlKey] = s.ragflow_url;
  out[kRagflowModeKey] = s.ragflow_mode;
  out[kImageBaseUrlKey] = s.image_base_url;
  out[kImageApiKeyKey] = s.image_api_key;
  out[kImageModelKey] = s.image_model;
  ordered_json servers = ordered_json::array();
  for (const McpServer& server : s.mcp_servers) servers.push_back(mcp_server_to_json(server));
  out[kMcpServersKey] = std::move(servers);
  out[kDemosSeededKey] = s.demos_seeded;
  return out;
}

std::string settings_to_text(const Settings& settings, JsonLayout layout) {
  // Text held by the record is UTF-8 from a JSON reader or a lossy path
  // conversion; `replace` keeps a stray byte from ending the program.
  const ordered_json value = settings_to_json(settings);
  if (layout == JsonLayout::Indented)
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json credential_state_to_json(const CredentialState& state) {
  ordered_json out = ordered_json::object();
  out["hasKey"] = state.has_key;
  // Left out, not null, when there is none; the test looks at `masked` itself and not at
  // `has_key`.
  if (state.masked) out["masked"] = *state.masked;
  return out;
}

}  // namespace zelqa::records
