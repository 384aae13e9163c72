// The settings commands: `settings_get` answers the whole record, and
// `settings_set` checks a patch, applies it key by key under the settings
// lock, saves the record and hands a changed language or theme to the agent
// shell. Both answer the record with its secrets masked.
#pragma once

#include <functional>
#include <optional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/account_session.h"
#include "command/command_table.h"
#include "app/settings_store.h"
#include "base/result.h"
#include "records/settings.h"

namespace zelqa::app {

inline constexpr std::string_view kRemoteDshUnavailableText =
    "此连接方式暂不可用，请使用对话模型设置或添加分析服务器";
inline constexpr std::string_view kToolListInvalidText = "工具连接格式无效";

// What `settings_set` needs of the agent shell host, which sits above this
// module; the host provides them (agent/core_command_hooks.h). Each is called
// after the settings lock is released and reports nothing.
struct AgentSettingsOperations {
  // Writes the locale the new language stands for and the new theme (each
  // only when it changed) into the agent's settings, with one write.
  std::function<void(const std::optional<std::string>& language, const std::optional<std::string>& theme)>
      agent_settings_changed;
  // Reloads the agent's view when it exists, so that it picks both up; given
  // the new theme setting, the view takes that theme's background first.
  std::function<void(const std::optional<std::string>& theme)> reload_agent_view;
};

// A copy of the record as the page sees it.
records::Settings settings_get(const AccountSession& state);

// Applies `patch` (any JSON value; only an object changes anything) and
// answers the new record as the page sees it, or the text of the first check
// that failed, or the credential store's error when it refused a new service
// key; after a failure nothing changed.
base::Result<records::Settings> settings_set(AccountSession& state, SettingsStore& store,
                                             const AgentSettingsOperations& agent,
                                             const nlohmann::json& patch);

// Registers `settings_get` and `settings_set`. The store must be the one the
// record in `state` was loaded from.
void register_settings_commands(command::CommandTable& table, std::shared_ptr<AccountSession> state,
                                std::shared_ptr<SettingsStore> store,
                                AgentSettingsOperations agent);

}  // namespace zelqa::app
