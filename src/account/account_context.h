// The accounts subsystem's state in one object: the clock, the settings of
// the hub clients, the reused access-check answer, session parse and hub
// address, the open access log, the renewal state, the last pause report and
// the pending WeChat QR flows. The desktop and each account-check mode build
// one and pass it to every account function, so that a process (or a test)
// holds exactly the state it built.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/access_check.h"
#include "account/hub_account_call.h"
#include "account/hub_client.h"
#include "base/clock.h"
#include "base/file_identity.h"
#include "records/hub_account.h"

namespace zelqa::account {

// The host name of WeChat's QR sign-in page that the page URL check accepts
// unless the settings name another.
inline constexpr std::string_view kDefaultWechatQrHost = "open.weixin.qq.com";

struct AccountSettings {
  HubAuthSettings hub_auth;
  AccountCallSettings account_calls;
  // The host of WeChat's QR sign-in page that the page URL check accepts.
  std::string wechat_qr_host{kDefaultWechatQrHost};
};

// The one reused access-check answer: the token reference it was confirmed
// with, the hub's user and when. Its lock is held only to look it up or
// replace it, never during a request.
struct AccessAnswerMemory {
  struct Entry {
    std::string key;
    records::User user;
    base::Clock::MonotonicTime checked_at;
  };
  std::mutex mutex;
  std::optional<Entry> entry;
};

// The renewal of one session at a time, and the sign-in whose renewal the hub
// refused. `mutex` is held for a whole renewal.
struct RenewalMemory {
  struct State {
    std::optional<std::string> tracked;  // session token reference
    std::optional<std::string> last_error;
    std::uint32_t failures = 0;
    std::uint64_t next_attempt = 0;
  };
  std::mutex mutex;
  State state;
  std::mutex marker_mutex;
  std::optional<std::string> failed_epoch_ref;
};

// The last pause report and the agent address it was made for.
struct PauseMemory {
  std::mutex mutex;
  std::optional<nlohmann::json> report;
  std::optional<std::string> dsh_url;
};

// The pending WeChat QR flows by state identifier.
struct QrFlowMemory {
  struct Flow {
    std::string hub;
    std::string mode;
    std::optional<HubCredentials> account;  // the account in use, for "bind"
    base::Clock::MonotonicTime created;
    std::uint64_t lifetime = 0;
    std::string qr_url;
  };
  std::mutex mutex;
  std::map<std::string, Flow> flows;
};

// The stored session's text last read for the access check and its parse,
// reused for a byte-equal text, or without reading the store while the
// account home's session stamp is the one read just before that text. Its
// lock is held only to look it up or replace it.
struct SessionTextMemory {
  std::mutex mutex;
  std::filesystem::path home;
  std::optional<std::string> stamp;
  // The identity of the stamp file `stamp` was read from, once it has settled:
  // a stamp file that still has it holds the same text.
  std::optional<base::FileIdentity> stamp_identity;
  std::string text;
  std::optional<records::Session> session;
};

// The hub address last read from "accounts/hub.json" for the access check,
// with the settled identity of the file it was read from.
using HubConfigMemory = base::KeptFileValue<std::string>;

// The access log of the last account folder written to, kept open, with the
// file's device and inode: a line goes to the open file while the log's path
// still names it. Its lock is held for a whole append.
struct AccessLogMemory {
  AccessLogMemory() = default;
  AccessLogMemory(const AccessLogMemory&) = delete;
  AccessLogMemory& operator=(const AccessLogMemory&) = delete;
  ~AccessLogMemory();

  std::mutex mutex;
  std::filesystem::path account_folder;
  std::filesystem::path file;  // the log under `account_folder`
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
};

class AccountContext {
 public:
  // `clock` is the system's when null.
  explicit AccountContext(std::shared_ptr<base::Clock> clock = nullptr, AccountSettings settings = {});
  AccountContext(const AccountContext&) = delete;
  AccountContext& operator=(const AccountContext&) = delete;

  base::Clock& clock() const { return *clock_; }
  // A copy, so that a replacement never changes what a running call reads.
  AccountSettings settings() const;
  void set_settings(AccountSettings settings);

  // Runs after every write or clear of the stored session: no access-check
  // answer confirmed for an earlier sign-in outlives it, and the session
  // stamp is renewed for the other processes of the account home.
  void session_changed();

  AccessAnswerMemory& access_answer() { return access_answer_; }
  SessionTextMemory& session_text() { return session_text_; }
  HubConfigMemory& hub_config() { return hub_config_; }
  AccessLogMemory& access_log() { return access_log_; }
  RenewalMemory& renewal() { return renewal_; }
  PauseMemory& pause() { return pause_; }
  QrFlowMemory& qr_flows() { return qr_flows_; }
  // The lock of this process's writers of the stored login.
  std::mutex& login_store_mutex() { return login_store_mutex_; }

 private:
  std::shared_ptr<base::Clock> clock_;
  mutable std::mutex settings_mutex_;
  AccountSettings settings_;
  AccessAnswerMemory access_answer_;
  SessionTextMemory session_text_;
  HubConfigMemory hub_config_;
  AccessLogMemory access_log_;
  RenewalMemory renewal_;
  PauseMemory pause_;
  QrFlowMemory qr_flows_;
  std::mutex login_store_mutex_;
};

}  // namespace zelqa::account
