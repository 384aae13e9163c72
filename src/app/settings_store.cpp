#include "app/settings_store.h"

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/utf8.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kBullets = "\u2022\u2022\u2022\u2022";
constexpr std::size_t kShortestShownSecret = 24;

enum class ReadOutcome { Read, Missing, Unreadable };

// The whole file, or why not. Anything but a regular file is unreadable.
ReadOutcome read_whole_file(const fs::path& path, std::string& out) {
  auto text = base::read_whole_file(path);
  if (!text) return text.error() == ENOENT ? ReadOutcome::Missing : ReadOutcome::Unreadable;
  out = std::move(*text);
  return ReadOutcome::Read;
}

// The account root as one fixed spelling, so that the same folder always
// names the same credential entries.
std::string account_tag(const fs::path& root) {
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(root, ec);
  if (ec) normal = root.lexically_normal();
  std::string text = path_to_text(normal);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

records::Settings settings_defaults(const fs::path& account_workspace) {
  records::Settings s;
  s.use_china_mirror = true;
  s.workspace = path_to_text(account_workspace);
  s.onboarded = false;
  s.theme = "system";
  s.language = "system";
  s.mode = "online";
  s.ragflow_url = "http://127.0.0.1:9380";
  s.ragflow_mode = "local";
  s.demos_seeded = false;
  return s;
}

std::string mask_secret(std::string_view secret) {
  if (secret.empty()) return {};
  if (secret.size() < kShortestShownSecret) return std::string(kBullets);
  // The first five bytes and the last four, each less a character cut in two.
  return fmt::format("{}{}{}", base::utf8_prefix(secret, 5), kBullets,
                     base::utf8_suffix(secret, 4));
}

records::Settings settings_for_page(records::Settings settings) {
  settings.offline_api_key = mask_secret(settings.offline_api_key);
  settings.image_api_key = mask_secret(settings.image_api_key);
  return settings;
}

std::string secret_from_patch(std::string_view patch_value, const std::string& current) {
  if (!current.empty() && patch_value == mask_secret(current)) return current;
  return std::string(patch_value);
}

SettingsStore::SettingsStore(fs::path root, fs::path account_workspace,
                             os::CredentialStore& credentials)
    : root_(std::move(root)),
      account_workspace_(std::move(account_workspace)),
      file_(root_ / kSettingsFileName),
      account_tag_(account_tag(root_)),
      credentials_(credentials) {}

std::string SettingsStore::credential_user(std::string_view key) const {
  return fmt::format("{}@{}", key, account_tag_);
}

records::Settings SettingsStore::settings_load() {
  records::Settings s = settings_defaults(account_workspace_);
  bool rewrite = false;
  std::string file_offline_key;
  std::string file_image_key;
  {
    std::lock_guard lock(mutex_);
    keep_aside_before_save_ = false;
    std::string text;
    const ReadOutcome outcome = read_whole_file(file_, text);
    std::optional<json> value;
    if (outcome == ReadOutcome::Unreadable) {
      keep_aside_before_save_ = true;
    } else if (outcome == ReadOutcome::Read) {
      // The strict reader also refuses text that is not UTF-8. A key given
      // twice spoils only the setting it names (or the tool list it sits in),
      // so repeats are marked rather than refused.
      auto parsed = base::parse_json_strict(text, {}, base::RepeatedKeys::Mark);
      if (parsed && parsed->is_object()) {
        value = std::move(*parsed);
      } else {
        keep_aside_before_save_ = true;
      }
    }

    if (value) {
      const auto fields = base::FieldReader::members_of(*value);
      // A repeated `platformToken` still says the legacy key is there.
      const bool legacy_token = fields.find("platformToken") != nullptr;
      bool dropped = false;
      // Takes the key over its default when its value reads; one that is
      // there and does not read (another type, given twice) keeps the default.
      // The file is then kept beside before the next save, so nothing is lost.
      const auto take = [&](std::string_view key, auto&& read, auto& target) {
        if (!fields.take(key, read, target)) dropped = true;
      };
      take(records::kUseChinaMirrorKey, base::read_bool, s.use_china_mirror);
      std::string workspace;
      take(records::kWorkspaceKey, base::read_string, workspace);
      if (!workspace.empty()) s.workspace = std::move(workspace);
      take(records::kOnboardedKey, base::read_bool, s.onboarded);
      take(records::kThemeKey, base::read_string, s.theme);
      take(records::kLanguageKey, base::read_string, s.language);
      take(records::kModeKey, base::read_string, s.mode);
      take(records::kOfflineBaseUrlKey, base::read_string, s.offline_base_url);
      take(records::kOfflineModelKey, base::read_string, s.offline_model);
      take(records::kOfflineApiKeyKey, base::read_string, file_offline_key);
      take(records::kRemoteDshUrlKey, base::read_string, s.remote_dsh_url);
      take(records::kPlatformUrlKey, base::read_string, s.platform_url);
      take(records::kCurrentProjectIdKey, base::read_string, s.current_project_id);
      take(records::kRagflowUrlKey, base::read_string, s.ragflow_url);
      take(records::kRagflowModeKey, base::read_string, s.ragflow_mode);
      take(records::kImageBaseUrlKey, base::read_string, s.image_base_url);
      take(records::kImageApiKeyKey, base::read_string, file_image_key);
      take(records::kImageModelKey, base::read_string, s.image_model);
      // One bad entry empties the whole list.
      take(records::kMcpServersKey, records::read_mcp_servers, s.mcp_servers);
      take(records::kDemosSeededKey, base::read_bool, s.demos_seeded);
      keep_aside_before_save_ = dropped;
      rewrite = legacy_token;
    }

    load_secret(kOffline, records::kOfflineApiKeyKey, file_offline_key, rewrite);
    load_secret(kImage, records::kImageApiKeyKey, file_image_key, rewrite);
  }
  s.offline_api_key = std::move(file_offline_key);
  s.image_api_key = std::move(file_image_key);
  // Nothing differs from what was just loaded, so nothing can be refused.
  if (rewrite) (void)settings_save(s);
  return s;
}

void SettingsStore::load_secret(SecretSlot slot, std::string_view key, std::string& value,
                                bool& rewrite_file) {
  SecretState& state = secrets_[slot];
  state = {};
  const std::string user = credential_user(key);
  if (!value.empty()) {
    // An older file kept the key in the clear: move it into the store.
    state.last = value;
    if (credentials_.write(kSettingsCredentialService, user, value)) {
      state.synced = true;
      rewrite_file = true;
    } else {
      state.clear_in_file = value;
    }
    return;
  }
  auto stored = credentials_.read(kSettingsCredentialService, user);
  if (!stored) {
    // Unknown: a later save must not remove what the store may still hold.
    state.synced = false;
    return;
  }
  state.synced = true;
  state.last = stored->value_or("");
  value = state.last;
}

base::Result<std::string> SettingsStore::save_secret(SecretSlot slot, std::string_view key,
                                                     const std::string& value) {
  SecretState& state = secrets_[slot];
  const std::string user = credential_user(key);
  if (value == state.last) {
    if (state.synced) {
      state.clear_in_file.reset();
      return {};
    }
    // The store's content is unknown and the page never showed a key: leave
    // the store alone.
    if (value.empty()) return {};
    if (credentials_.write(kSettingsCredentialService, user, value)) {
      state.synced = true;
      state.clear_in_file.reset();
      return {};
    }
    return state.clear_in_file == value ? value : std::string();
  }
  // A new key the store refused must not look saved: the caller answers the
  // error and keeps the old key.
  TRY(value.empty() ? credentials_.remove(kSettingsCredentialService, user)
                    : credentials_.write(kSettingsCredentialService, user, value));
  state.last = value;
  state.clear_in_file.reset();
  state.synced = true;
  return std::string();
}

void SettingsStore::restore_secret(SecretSlot slot, std::string_view key, const SecretState& before) {
  const std::string user = credential_user(key);
  const bool put_back = before.last.empty()
                            ? credentials_.remove(kSettingsCredentialService, user).has_value()
                            : credentials_.write(kSettingsCredentialService, user, before.last).has_value();
  secrets_[slot] = before;
  // The store still holds the undone key: the next save writes the old one again.
  if (!put_back) secrets_[slot].synced = false;
}

bool SettingsStore::keep_file_aside() {
  const auto seconds = static_cast<long long>(std::time(nullptr));
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path aside =
        attempt == 0 ? fs::path(file_.native() + fmt::format(".unreadable-{}", seconds))
                     : fs::path(file_.native() + fmt::format(".unreadable-{}-{}", seconds, attempt));
    // A second name for the same file keeps the old content in place until
    // the new one is renamed over it.
    if (::link(file_.c_str(), aside.c_str()) == 0) return true;
    if (errno == ENOENT) return true;  // nothing left to keep
    if (errno == EEXIST) continue;
    // Links are not possible here (or the entry is a folder): move it instead.
    std::error_code ec;
    if (fs::exists(aside, ec)) continue;
    return ::rename(file_.c_str(), aside.c_str()) == 0;
  }
  return false;
}

base::Result<void> SettingsStore::settings_save(const records::Settings& settings) {
  std::lock_guard lock(mutex_);
  records::Settings on_disk = settings;
  // The store is written first: a crash before the file is replaced leaves a
  // file whose empty keys send the next load to the store.
  const SecretState offline_before = secrets_[kOffline];
  TRY_ASSIGN(on_disk.offline_api_key,
             save_secret(kOffline, records::kOfflineApiKeyKey, settings.offline_api_key));
  auto image = save_secret(kImage, records::kImageApiKeyKey, settings.image_api_key);
  if (!image) {
    // Both keys change together or not at all.
    if (settings.offline_api_key != offline_before.last) {
      restore_secret(kOffline, records::kOfflineApiKeyKey, offline_before);
    }
    return std::unexpected(std::move(image).error());
  }
  on_disk.image_api_key = std::move(*image);
  if (keep_aside_before_save_) {
    if (!keep_file_aside()) return base::ok();  // never replace a file that could not be kept
    keep_aside_before_save_ = false;
  }
  // A failed write is not reported; the caller keeps the record in memory.
  (void)base::write_file_atomically(file_, records::settings_to_text(on_disk, records::JsonLayout::Indented));
  return base::ok();
}

}  // namespace zelqa::app
