// The hub session and the remembered login in the credential store, never in
// a plain file. Readers take no lock; every writer of the stored login takes
// the account-store file lock and then the context's login-store lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/account_store_lock.h"
#include "base/result.h"
#include "os/credential_store.h"
#include "records/hub_account.h"

namespace zelqa::account {

inline constexpr std::string_view kHubSessionService = "Zelqa.HubSession";
inline constexpr std::string_view kRememberedLoginService = "Zelqa.RememberedLogin";

// One credential-store entry, addressed by service and user name. Cheap: open
// it again for each step.
class CredentialEntry {
 public:
  CredentialEntry(os::CredentialStore& store, std::string service, std::string user)
      : store_(&store), service_(std::move(service)), user_(std::move(user)) {}

  // The secret, or nothing when there is no entry.
  base::Result<std::optional<std::string>> read() const { return store_->read(service_, user_); }
  base::Result<void> write(std::string_view secret) const { return store_->write(service_, user_, secret); }
  // Removing a missing entry succeeds.
  base::Result<void> remove() const { return store_->remove(service_, user_); }

  const std::string& service() const { return service_; }
  const std::string& user() const { return user_; }

 private:
  os::CredentialStore* store_;
  std::string service_;
  std::string user_;
};

// The path as UTF-8 text, each sequence that is not UTF-8 replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);

// The entry of the hub session of this account home: user name the SHA-256
// hex of the account home's path.
base::Result<CredentialEntry> hub_session_entry();

// The stored session; fails with the texts of a signed-out, missing,
// unreadable or malformed session. Never changes the entry.
base::Result<records::Session> read_hub_session();

class AccountContext;

// The file beside "hub.json" that every writer of the stored session renews
// (with a random text) once its write is done, so that readers in other
// processes can tell that the store holds what they read last.
inline constexpr std::string_view kSessionStampFileName = "session-stamp";
inline constexpr std::size_t kMaxSessionStampBytes = 64;

// The same, for the access check, which runs for every request of the files
// server and the tool server: the marker is looked at every time; the store
// is read again unless the stamp is the one seen before the last read
// through `context` (a missing stamp always reads the store), and a text
// equal to the last one read reuses its parse.
base::Result<records::Session> read_hub_session(AccountContext& context);

// The same answer where it needs no read of the store: the session that
// `context` read last while the stamp still vouches for it, or the sign-out's
// failure; nothing where `read_hub_session(context)` would read the store.
std::optional<base::Result<records::Session>> read_held_hub_session(AccountContext& context);

// Renews the stamp after a write of the stored session, or removes it when it
// cannot be renewed. Runs through `AccountContext::session_changed`.
void stamp_session_written();

// Writes the session's compact JSON into the entry, replacing the old secret
// whole, and tells the context (`session_changed`). The error is the store's;
// callers report it in their own words. Callers hold both locks of the stored
// login.
base::Result<void> store_hub_session(AccountContext& context, const records::Session& session);

// Whether the sign-out marker "accounts/logged-out" exists under the account
// home, which makes the stored session unusable. Only existence counts; a
// marker that cannot be looked at counts as absent.
bool signed_out_marker_present();

// Overwrites the entry with "{}" (then tells the context) and deletes it, for
// the sign-out (which has written the sign-out marker first).
base::Result<void> clear_hub_session(AccountContext& context);

// The context's lock of the login store's writers. Its failure text is
// "登录存储忙，请重试".
base::Result<std::unique_lock<std::mutex>> lock_login_store(AccountContext& context);

// Both locks of a writer of the stored login, in their order: the account-store
// file lock, then the context's lock. Released together when dropped.
struct StoredLoginLock {
  AccountStoreLock file_lock;
  std::unique_lock<std::mutex> store_lock;
};
base::Result<StoredLoginLock> lock_stored_login(AccountContext& context);

// The entry of the remembered login for this account home and the configured
// hub address.
base::Result<CredentialEntry> remembered_login_store();
// The remembered login, or nothing when none is kept.
base::Result<std::optional<records::RememberedLogin>> read_remembered_login();
// After a password sign-in: keeps the login (user name trimmed, password as
// typed) and checks it reads back, or forgets it when `remember` is false.
base::Result<void> save_remembered_login(std::string_view username, std::string_view password,
                                         bool remember);
base::Result<void> forget_remembered_login();

}  // namespace zelqa::account
