#include "app/settings_commands.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/local_path.h"
#include "app/tool_connections.h"
#include "base/json_fields.h"
#include "base/utf8.h"

namespace zelqa::app {
namespace {

using nlohmann::json;

// The patch's value of `key` when it has the JSON type that `is_type` accepts.
// A key of another type than its own is skipped, as the settings load does.
void take_bool(const json& patch, const char* key, bool& target) {
  (void)base::FieldReader::members_of(patch).take(key, base::read_bool, target);
}

void take_string(const json& patch, const char* key, std::string& target) {
  (void)base::FieldReader::members_of(patch).take(key, base::read_string, target);
}

void take_trimmed(const json& patch, const char* key, std::string& target) {
  if (const auto value = base::member_string(patch, key)) target = std::string(base::trim_unicode(*value));
}

// The checks that run before anything changes; the tool list read on the way.
base::Result<std::optional<std::vector<records::McpServer>>> check_patch(const json& patch) {
  if (const auto workspace = base::member_string(patch, records::kWorkspaceKey))
    TRY(validate_local_path(*workspace));
  if (const auto remote = base::member_string(patch, records::kRemoteDshUrlKey);
      remote && !remote->empty()) {
    return base::fail(std::string(kRemoteDshUnavailableText));
  }
  const auto servers_it = patch.find(records::kMcpServersKey);
  if (servers_it == patch.end()) return std::optional<std::vector<records::McpServer>>();
  auto servers = records::mcp_servers_from_json(*servers_it);
  if (!servers) return base::fail(std::string(kToolListInvalidText));
  TRY(validate_mcp_servers(*servers));
  return std::optional<std::vector<records::McpServer>>(std::move(*servers));
}

// Takes the patch's keys over the record, each on its own; a key of another
// type than its own is skipped.
void apply_patch(const json& patch, std::optional<std::vector<records::McpServer>> servers,
                 records::Settings& s) {
  take_bool(patch, records::kUseChinaMirrorKey, s.use_china_mirror);
  take_string(patch, records::kWorkspaceKey, s.workspace);
  take_bool(patch, records::kOnboardedKey, s.onboarded);
  take_string(patch, records::kModeKey, s.mode);
  take_string(patch, records::kOfflineBaseUrlKey, s.offline_base_url);
  take_string(patch, records::kOfflineModelKey, s.offline_model);
  // The page shows the secrets masked; sending the mask back keeps the key.
  if (const auto key = base::member_string(patch, records::kOfflineApiKeyKey)) {
    s.offline_api_key = secret_from_patch(*key, s.offline_api_key);
  }
  take_string(patch, records::kRemoteDshUrlKey, s.remote_dsh_url);
  take_trimmed(patch, records::kPlatformUrlKey, s.platform_url);
  take_trimmed(patch, records::kCurrentProjectIdKey, s.current_project_id);
  take_trimmed(patch, records::kImageBaseUrlKey, s.image_base_url);
  take_trimmed(patch, records::kImageModelKey, s.image_model);
  if (const auto key = base::member_string(patch, records::kImageApiKeyKey)) {
    s.image_api_key = secret_from_patch(base::trim_unicode(*key), s.image_api_key);
  }
  take_trimmed(patch, records::kRagflowUrlKey, s.ragflow_url);
  if (const auto mode = base::member_string(patch, records::kRagflowModeKey);
      mode == "local" || mode == "server") {
    s.ragflow_mode = *mode;
  }
  if (servers) s.mcp_servers = std::move(*servers);
  take_bool(patch, records::kDemosSeededKey, s.demos_seeded);
  take_string(patch, records::kLanguageKey, s.language);
  take_string(patch, records::kThemeKey, s.theme);
}

}  // namespace

records::Settings settings_get(const AccountSession& state) {
  return settings_for_page(state.settings());
}

base::Result<records::Settings> settings_set(AccountSession& state, SettingsStore& store,
                                             const AgentSettingsOperations& agent,
                                             const json& patch) {
  std::optional<std::vector<records::McpServer>> servers;
  if (patch.is_object()) {
    TRY_ASSIGN(servers, check_patch(patch));
  }

  records::Settings copy;
  bool language_changed = false;
  bool theme_changed = false;
  // Held across the write, so two patches never interleave. A new key that
  // the credential store refused fails the whole patch, which then changes
  // nothing; a file that could not be written leaves the new values in memory.
  TRY(state.update_settings([&](records::Settings& current) -> base::Result<void> {
    records::Settings settings = current;
    if (patch.is_object()) apply_patch(patch, std::move(servers), settings);
    language_changed = settings.language != current.language;
    theme_changed = settings.theme != current.theme;
    TRY(store.settings_save(settings));
    current = settings;
    copy = std::move(settings);
    return {};
  }));

  if ((language_changed || theme_changed) && agent.agent_settings_changed) {
    agent.agent_settings_changed(language_changed ? std::optional(copy.language) : std::nullopt,
                                 theme_changed ? std::optional(copy.theme) : std::nullopt);
  }
  if ((language_changed || theme_changed) && agent.reload_agent_view)
    agent.reload_agent_view(theme_changed ? std::optional(copy.theme) : std::nullopt);
  return settings_for_page(std::move(copy));
}

void register_settings_commands(command::CommandTable& table, std::shared_ptr<AccountSession> state,
                                std::shared_ptr<SettingsStore> store,
                                AgentSettingsOperations agent) {
  table.add("settings_get", [state](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> {
    return records::settings_to_json(settings_get(*state));
  });
  table.add("settings_set",
            [state, store = std::move(store), agent = std::move(agent)](
                const command::CommandContext&, json patch) -> base::Result<nlohmann::ordered_json> {
              TRY_ASSIGN(const auto settings, settings_set(*state, *store, agent, patch));
              return records::settings_to_json(settings);
            });
}

}  // namespace zelqa::app
