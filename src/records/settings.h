// The user's settings as "settings.json" and the settings commands carry them,
// the user's own MCP tool connections inside them, and the state of the agent's
// model key. Keys, order and JSON forms are fixed here; when they are read and
// written, with which defaults and checks, belongs to the application core.
#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/result.h"

namespace zelqa::records {

// One tool connection of the user: a program the agent starts ("stdio") or a
// service at an address ("streamable-http").
struct McpServer {
  std::string name;
  std::string transport = "stdio";
  std::string command;
  std::vector<std::string> args;
  std::string url;
  std::map<std::string, std::string> env;  // kept sorted by name
  std::optional<bool> enabled;             // none when never set

  friend bool operator==(const McpServer&, const McpServer&) = default;
};

// Reads one entry from an object (unknown keys skipped, `name` required) or from
// an array of at most seven values in key order. Null is refused for every key
// but `enabled`; a key given twice (a marked repeat, see json_strict.h) is
// refused. The error names the path of the first bad field.
base::FieldResult<McpServer> read_mcp_server(const nlohmann::json& value);
// Reads a whole list; one bad entry refuses the list, its path starting at
// the entry's index ("[2].env.PATH").
base::FieldResult<std::vector<McpServer>> read_mcp_servers(const nlohmann::json& value);
// The same, with the failure as one text; the list's paths start at
// "mcpServers" ("`mcpServers[2].env.PATH`: ...").
base::Result<McpServer> mcp_server_from_json(const nlohmann::json& value);
base::Result<std::vector<McpServer>> mcp_servers_from_json(const nlohmann::json& value);
// All seven keys in record order; `enabled` is null when none.
nlohmann::ordered_json mcp_server_to_json(const McpServer& server);

// The nineteen settings, in the order they are written. The defaults belong to
// the settings store; the members here are only value-initialised.
struct Settings {
  bool use_china_mirror = false;
  std::string workspace;
  bool onboarded = false;
  std::string theme;
  std::string language;
  std::string mode;
  std::string offline_base_url;
  std::string offline_model;
  std::string offline_api_key;
  std::string remote_dsh_url;
  std::string platform_url;
  std::string current_project_id;
  std::string ragflow_url;
  std::string ragflow_mode;
  std::string image_base_url;
  std::string image_api_key;
  std::string image_model;
  std::vector<McpServer> mcp_servers;
  bool demos_seeded = false;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The JSON keys of the settings: the one list that the record, its file and
// the settings commands read and write by.
inline constexpr const char* kUseChinaMirrorKey = "useChinaMirror";
inline constexpr const char* kWorkspaceKey = "workspace";
inline constexpr const char* kOnboardedKey = "onboarded";
inline constexpr const char* kThemeKey = "theme";
inline constexpr const char* kLanguageKey = "language";
inline constexpr const char* kModeKey = "mode";
inline constexpr const char* kOfflineBaseUrlKey = "offlineBaseUrl";
inline constexpr const char* kOfflineModelKey = "offlineModel";
inline constexpr const char* kOfflineApiKeyKey = "offlineApiKey";  // a secret
inline constexpr const char* kRemoteDshUrlKey = "remoteDshUrl";
inline constexpr const char* kPlatformUrlKey = "platformUrl";
inline constexpr const char* kCurrentProjectIdKey = "currentProjectId";
inline constexpr const char* kRagflowUrlKey = "ragflowUrl";
inline constexpr const char* kRagflowModeKey = "ragflowMode";
inline constexpr const char* kImageBaseUrlKey = "imageBaseUrl";
inline constexpr const char* kImageApiKeyKey = "imageApiKey";  // a secret
inline constexpr const char* kImageModelKey = "imageModel";
inline constexpr const char* kMcpServersKey = "mcpServers";
inline constexpr const char* kDemosSeededKey = "demosSeeded";

// All nineteen keys in record order.
inline constexpr std::array<const char*, 19> kSettingsKeys = {
    kUseChinaMirrorKey, kWorkspaceKey,        kOnboardedKey,    kThemeKey,         kLanguageKey,
    kModeKey,           kOfflineBaseUrlKey,   kOfflineModelKey, kOfflineApiKeyKey, kRemoteDshUrlKey,
    kPlatformUrlKey,    kCurrentProjectIdKey, kRagflowUrlKey,   kRagflowModeKey,   kImageBaseUrlKey,
    kImageApiKeyKey,    kImageModelKey,       kMcpServersKey,   kDemosSeededKey};

// All nineteen keys in record order.
nlohmann::ordered_json settings_to_json(const Settings& settings);

enum class JsonLayout {
  Compact,   // no white space: the command answers
  Indented,  // two spaces a level, one key a line, no final newline: the file
};
std::string settings_to_text(const Settings& settings, JsonLayout layout);

// The answer about the agent's model key: `hasKey`, then `masked` only when a
// key is stored.
struct CredentialState {
  bool has_key = false;
  std::optional<std::string> masked;

  friend bool operator==(const CredentialState&, const CredentialState&) = default;
};
nlohmann::ordered_json credential_state_to_json(const CredentialState& state);

}  // namespace zelqa::records
