// The program's durable files and one save of each through the real save
// code, in two versions that differ in content and size: shared by the kill
// test and the driver program it kills.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/launch/dsh_settings_yaml.h"
#include "agent/recovery/recovery.h"
#include "agent/rpc/dsh_rpc.h"
#include "agent/rpc/project_titles.h"
#include "app/agent_credentials.h"
#include "app/paths.h"
#include "app/ratings.h"
#include "app/settings_store.h"
#include "app/version_check.h"
#include "base/uuid.h"
#include "os/memory_credential_store.h"
#include "remote/connection/server_registry.h"
#include "testing/files.h"

namespace zelqa::testing {

enum class DurableFile {
  settings_json,
  ratings_json,
  credentials_yaml,
  settings_yaml,
  app_version,
  project_titles,
  hosts_json,
  recovery_epoch,
  conversation_budget,
};

// The conversation whose budget record the saves reset.
inline constexpr std::string_view kDurableConversation = "kill-test-conversation";

inline const std::vector<std::pair<DurableFile, std::string_view>>& durable_files() {
  static const std::vector<std::pair<DurableFile, std::string_view>> files = {
      {DurableFile::settings_json, "settings.json"},
      {DurableFile::ratings_json, "ratings.json"},
      {DurableFile::credentials_yaml, "credentials"},
      {DurableFile::settings_yaml, "settings.yaml"},
      {DurableFile::app_version, "app-version"},
      {DurableFile::project_titles, "project-titles"},
      {DurableFile::hosts_json, "hosts.json"},
      {DurableFile::recovery_epoch, "recovery epoch"},
      {DurableFile::conversation_budget, "conversation budget"},
  };
  return files;
}

inline app::AppPaths durable_paths(const std::filesystem::path& account_root) {
  return app::derive_app_paths(account_root);
}

inline std::filesystem::path durable_file_path(DurableFile file,
                                               const std::filesystem::path& account_root) {
  const app::AppPaths paths = durable_paths(account_root);
  switch (file) {
    case DurableFile::settings_json:
      return paths.root / app::kSettingsFileName;
    case DurableFile::ratings_json:
      return paths.root / app::kRatingsFileName;
    case DurableFile::credentials_yaml:
      return paths.dsh_home / app::kCredentialsFileName;
    case DurableFile::settings_yaml:
      return paths.dsh_home / agent::launch::kDshSettingsFileName;
    case DurableFile::app_version:
      return paths.root / app::kAppVersionFileName;
    case DurableFile::project_titles:
      return paths.dsh_home / "storages" / "kavrel-project-titles.json";
    case DurableFile::hosts_json:
      return paths.root / "ssh" / "hosts.json";
    case DurableFile::recovery_epoch:
      return paths.dsh_home / agent::recovery::kRecoveryEpochFile;
    case DurableFile::conversation_budget:
      return paths.dsh_home / "workflow-bindings" /
             ("budget-" + std::string(kDurableConversation) + ".json");
  }
  return {};
}

// Saves version `variant` (0 or 1) of `file` under `account_root`, whose
// folders must exist.
inline void durable_save(DurableFile file, const std::filesystem::path& account_root, int variant) {
  const app::AppPaths paths = durable_paths(account_root);
  // Large enough that a save takes several writes' time.
  const std::string filler(variant == 0 ? 96 * 1024 : 64 * 1024, variant == 0 ? 'a' : 'b');
  switch (file) {
    case DurableFile::settings_json: {
      os::MemoryCredentialStore credentials;
      app::SettingsStore store(paths.root, paths.workspace, credentials);
      records::Settings settings = app::settings_defaults(paths.workspace);
      // Not the account's folder, which differs between account roots.
      settings.workspace = "/projects/kill-test";
      settings.theme = variant == 0 ? "dark" : "light";
      settings.platform_url = filler;
      (void)store.settings_save(settings);
      break;
    }
    case DurableFile::ratings_json:
      (void)app::ratings_set(paths.root, "answer", variant == 0 ? 1 : -1, filler, 1700000000);
      break;
    case DurableFile::credentials_yaml:
      (void)app::credentials_yaml_write(paths, variant == 0 ? "sk-first-" + filler : "");
      break;
    case DurableFile::settings_yaml:
      agent::launch::dsh_settings_yaml_apply(paths, variant == 0 ? "en" : "zh",
                                             variant == 0 ? filler : "light");
      break;
    case DurableFile::app_version:
      (void)app::version_check(paths, variant == 0 ? "1.0.0-" + filler : "2.0.0", {});
      break;
    case DurableFile::project_titles:
      agent::rpc::ProjectTitlesFile(durable_file_path(file, account_root))
          .save(nlohmann::json{{"project", filler}});
      break;
    case DurableFile::hosts_json: {
      records::Host host;
      host.id = "kill-test";
      host.name = filler;
      host.host = variant == 0 ? "127.0.0.1" : "localhost";
      (void)remote::connection::save_ssh_hosts(paths.root, std::vector<records::Host>{host});
      break;
    }
    case DurableFile::recovery_epoch: {
      // The epoch is renewed only while the agent keeps a recovery store.
      const auto store = paths.dsh_home / agent::recovery::kRecoveryDatabaseFile;
      if (!std::filesystem::exists(store)) write_text(store, "");
      agent::recovery::RecoveryServices services;
      auto session = std::make_shared<app::AccountSession>();
      session->paths = paths;
      services.session = std::move(session);
      services.agent_url = [] {
        return base::Result<std::string>(base::fail("the agent is not running"));
      };
      (void)agent::recovery::revoke_previous_recovery(services);
      break;
    }
    case DurableFile::conversation_budget:
      // The reset's record is the same whatever the variant: a save of a
      // record of the agent's, through the agent's door.
      (void)agent::rpc::dsh_rpc_dispatch({}, paths, "session.budgetReset",
                                         nlohmann::json{{"sessionId", kDurableConversation}});
      break;
  }
}

// Whether the two variants' saves write different contents (the budget
// reset writes one record whatever the variant).
inline bool durable_variants_differ(DurableFile file) {
  return file != DurableFile::conversation_budget;
}

// True when `text` is what a whole save of `file` leaves: one of the two
// versions its saves write, or for the epoch, which is new at every save, a
// whole UUID.
inline bool durable_content_whole(DurableFile file, const std::string& text,
                                  const std::string (&versions)[2]) {
  if (file == DurableFile::recovery_epoch)
    return text.size() == 36 && base::Uuid::parse(text).has_value();
  return text == versions[0] || text == versions[1];
}

}  // namespace zelqa::testing
