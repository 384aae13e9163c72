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

// Takes `key` when it holds a boolean; true when the key is there with another type.
bool take_bool(const json& object, const char* key, bool& target) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return true;
  target = it->get<bool>();
  return false;
}

// Takes `key` when it holds a string (the empty one included); true when the
// key is there with another type.
bool take_string(const json& object, const char* key, std::string& target) {
  const auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_string()) return true;
  target = it->get<std::string>();
  return false;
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
  const std::string_view head = base::utf8_prefix(secret, 5);
  // The last four bytes, moved forward to the next character boundary.
  std::size_t tail_start = secret.size() - 4;
  while (tail_start < secret.size() && (static_cast<unsigned char>(secret[tail_start]) & 0xc0) == 0x80)
    ++tail_start;
  return fmt::format("{}{}{}", head, kBullets, secret.substr(tail_start));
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
      // The strict reader also refuses text that is not UTF-8 and a key given twice.
      auto parsed = base::parse_json_strict(text);
      if (parsed && parsed->is_object()) {
        value = std::move(*parsed);
      } else {
        keep_aside_before_save_ = true;
      }
    }

    if (value) {
      const json& object = *value;
      const bool legacy_token = object.contains("platformToken");
      bool dropped = false;
      dropped |= take_bool(object, "useChinaMirror", s.use_china_mirror);
      if (const auto it = object.find("workspace"); it != object.end()) {
        if (!it->is_string()) {
          dropped = true;
        } else if (!it->get_ref<const std::string&>().empty()) {
          s.workspace = it->get<std::string>();
        }
      }
      dropped |= take_bool(object, "onboarded", s.onboarded);
      dropped |= take_string(object, "theme", s.theme);
      dropped |= take_string(object, "language", s.language);
      dropped |= take_string(object, "mode", s.mode);
      dropped |= take_string(object, "offlineBaseUrl", s.offline_base_url);
      dropped |= take_string(object, "offlineModel", s.offline_model);
      dropped |= take_string(object, records::kOfflineApiKeyKey, file_offline_key);
      dropped |= take_string(object, "remoteDshUrl", s.remote_dsh_url);
      dropped |= take_string(object, "platformUrl", s.platform_url);
      dropped |= take_string(object, "currentProjectId", s.current_project_id);
      dropped |= take_string(object, "ragflowUrl", s.ragflow_url);
      dropped |= take_string(object, "ragflowMode", s.ragflow_mode);
      dropped |= take_string(object, "imageBaseUrl", s.image_base_url);
      dropped |= take_string(object, records::kImageApiKeyKey, file_image_key);
      dropped |= take_string(object, "imageModel", s.image_model);
      if (const auto it = object.find("mcpServers"); it != object.end()) {
        // One bad entry empties the list; the file is kept beside before the
        // next save so that the entries are not lost with it.
        auto servers = records::mcp_servers_from_json(*it);
        if (servers) {
          s.mcp_servers = std::move(*servers);
        } else {
          dropped = true;
        }
      }
      dropped |= take_bool(object, "demosSeeded", s.demos_seeded);
      keep_aside_before_save_ = dropped;
      rewrite = legacy_token;
    }

    load_secret(kOffline, records::kOfflineApiKeyKey, file_offline_key, rewrite);
    load_secret(kImage, records::kImageApiKeyKey, file_image_key, rewrite);
  }
  s.offline_api_key = std::move(file_offline_key);
  s.image_api_key = std::move(file_image_key);
  if (rewrite) settings_save(s);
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

std::string SettingsStore::save_secret(SecretSlot slot, std::string_view key,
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
  state.last = value;
  state.clear_in_file.reset();
  const bool stored = value.empty() ? credentials_.remove(kSettingsCredentialService, user).has_value()
                                    : credentials_.write(kSettingsCredentialService, user, value).has_value();
  state.synced = stored;
  return {};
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

void SettingsStore::settings_save(const records::Settings& settings) {
  std::lock_guard lock(mutex_);
  records::Settings on_disk = settings;
  // The store is written first: a crash before the file is replaced leaves a
  // file whose empty keys send the next load to the store.
  on_disk.offline_api_key = save_secret(kOffline, records::kOfflineApiKeyKey, settings.offline_api_key);
  on_disk.image_api_key = save_secret(kImage, records::kImageApiKeyKey, settings.image_api_key);
  if (keep_aside_before_save_) {
    if (!keep_file_aside()) return;  // never replace a file that could not be kept
    keep_aside_before_save_ = false;
  }
  // A failed write is not reported; the caller keeps the record in memory.
  (void)base::write_file_atomically(file_, records::settings_to_text(on_disk, records::JsonLayout::Indented));
}

}  // namespace zelqa::app
