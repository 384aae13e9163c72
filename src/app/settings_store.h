// The user's settings on disk: "settings.json" in the account root, with the
// two service keys kept in the credential store instead of the file.
//
// The file is replaced atomically, so a crash during a save leaves the old
// settings or the new ones. A file that cannot be used as it stands (not
// readable, not JSON, a value of the wrong type) still loads as defaults, but
// before the first save replaces it, it is kept beside as
// "settings.json.unreadable-<seconds>" so that nothing the user had is lost.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/credential_store.h"
#include "records/settings.h"

namespace zelqa::app {

inline constexpr std::string_view kSettingsFileName = "settings.json";
// The credential-store service of the settings' secrets. The user name of an
// entry is the setting's key, "@" and the account root folder, so that each
// account (and the signed-out state) keeps keys of its own.
inline constexpr std::string_view kSettingsCredentialService = "Zelqa.Settings";

// The default record: `workspace` is the account's workspace folder as text.
records::Settings settings_defaults(const std::filesystem::path& account_workspace);

// The secret in the form the page sees: empty stays empty; a key shorter than
// 24 bytes shows as four bullets (U+2022); a longer one as its first 5 bytes,
// four bullets and its last 4 bytes, cut at character boundaries.
std::string mask_secret(std::string_view secret);
// The record as the settings commands answer it: both secrets masked.
records::Settings settings_for_page(records::Settings settings);
// The value a patch gives a secret: a patch that sends back the masked form of
// the current key leaves the key as it is; any other text replaces it.
std::string secret_from_patch(std::string_view patch_value, const std::string& current);

class SettingsStore {
 public:
  // `root` holds "settings.json"; `account_workspace` is the default of
  // `workspace`. The credential store must outlive this object.
  SettingsStore(std::filesystem::path root, std::filesystem::path account_workspace,
                os::CredentialStore& credentials);

  // Reads the file over the defaults, key by key, and the secrets from the
  // credential store; never fails. A key secret that an older file holds in
  // the clear is moved into the credential store and the file rewritten
  // without it; so is a file holding the legacy key `platformToken`.
  records::Settings settings_load();

  // Writes the secrets to the credential store and the record, with empty
  // secrets, to the file. A secret that differs from the last one loaded or
  // saved and that the store refuses fails the save with the store's error:
  // the store is put back as it was and the file is not written, so the old
  // key stays everywhere. Other failures are not reported (the caller keeps
  // its record in memory): a secret the store cannot take is not written to
  // the file, except one the file already held in the clear, which stays
  // until the store can take it; a file that cannot be written stays as it was.
  base::Result<void> settings_save(const records::Settings& settings);

  const std::filesystem::path& file() const { return file_; }
  // The credential-store user name of one secret of this account.
  std::string credential_user(std::string_view key) const;

 private:
  struct SecretState {
    // The value of the record at the last load or save.
    std::string last;
    // The credential store is known to hold `last` ("" meaning no entry).
    bool synced = false;
    // The value the file still holds in the clear because the store could
    // not take it yet.
    std::optional<std::string> clear_in_file;
  };
  enum SecretSlot { kOffline = 0, kImage = 1 };

  void load_secret(SecretSlot slot, std::string_view key, std::string& value,
                   bool& rewrite_file);
  // Brings the credential store in line with `value`; answers the text the
  // file gets for this key, or the store's error when it refused a new value
  // (the slot is then unchanged).
  base::Result<std::string> save_secret(SecretSlot slot, std::string_view key,
                                        const std::string& value);
  // Puts the store's entry of `key` back to `before`, the slot's state before
  // a save that is being undone.
  void restore_secret(SecretSlot slot, std::string_view key, const SecretState& before);
  // Keeps the present file beside under a new name; false when that failed.
  bool keep_file_aside();

  std::mutex mutex_;
  std::filesystem::path root_;
  std::filesystem::path account_workspace_;
  std::filesystem::path file_;
  std::string account_tag_;
  os::CredentialStore& credentials_;
  SecretState secrets_[2];
  bool keep_aside_before_save_ = false;
};

}  // namespace zelqa::app
