// The access check: before the program acts for the account (a command that
// needs a signed-in user, a cloud client, a child of the agent shell), it
// asks whether the stored sign-in still belongs to the account folder the
// process works in, whether the hub still confirms it, and whether the
// account holds the feature asked for. A good answer is reused for under 5 s
// so that bursts of commands cost no requests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::account {

inline constexpr std::string_view kAccountSwitchedText = "UNAUTHORIZED: 账号已切换，请重新登录";
inline constexpr std::string_view kAccountSwitchedReopenText = "UNAUTHORIZED: 账号已切换，请重新打开软件";
inline constexpr std::string_view kIdentityChangedText = "UNAUTHORIZED: 登录身份已变化";
inline constexpr std::string_view kNotAuthorizedText = "FORBIDDEN: 当前账号没有该功能授权";

class AccountContext;

// The reused answer lives in the context and is aged by its clock; every
// writer of the stored login forgets it (`AccountContext::session_changed`).

// The session whose token the hub accepted for "me", and the hub's reply.
struct HubMeAnswer {
  records::Session session;
  nlohmann::json reply;
};

// Asks the hub for the signed-in user with the session's token. A token the
// hub refuses is renewed once (forced) and the request repeated; a token that
// another process renewed meanwhile is taken up and the request repeated.
base::Result<HubMeAnswer> hub_me(AccountContext& context, const records::Session& session);

// The stored session, refused when its renewal failed or when it belongs to
// another hub or another account folder than `account_folder`.
base::Result<records::Session> read_profile_session(AccountContext& context,
                                                     const std::filesystem::path& account_folder);

// Whether the account may use the feature `authorization` ("" for any
// signed-in account; "docgen" and "bioflow" for every account; any name for
// an admin; else the exact name among the account's authorizations).
bool user_has_authorization(const records::User& user, std::string_view authorization);

// The signed-in user of `account_folder` when the hub confirms the stored
// session and the account holds `authorization`; else one coded error text
// that callers pass on unchanged.
base::Result<records::User> ensure_hub_access(AccountContext& context, const std::filesystem::path& account_folder,
                                              std::string_view authorization);

// The same answer where it needs neither the credential store nor the hub:
// the stored session unchanged since `context` last read it, and the hub's
// good answer for it still reused. Nothing where `ensure_hub_access` would
// ask either of them, so that a caller that must not wait can leave the
// check to one that may.
std::optional<base::Result<records::User>> ensure_hub_access_at_once(
    AccountContext& context, const std::filesystem::path& account_folder, std::string_view authorization);

// The hub address and the token of the stored session, for the cloud clients.
struct HubCredentials {
  std::string hub;
  std::string token;
};

// The access check for any signed-in account, then the same account as at
// start: the hub address and token of the stored session.
base::Result<HubCredentials> current_hub_account(AccountContext& context, const std::filesystem::path& account_folder);

// As `current_hub_account`, for the cloud question answering: the account must
// be an admin or hold "qa".
base::Result<HubCredentials> ensure_qa_authorization(AccountContext& context,
                                                     const std::filesystem::path& account_folder);

// The stored session's token when `service_address` is the configured hub
// and the session is sound, so that the update notice may send it; else
// nothing.
std::optional<std::string> hub_session_for_platform(AccountContext& context, std::string_view service_address);

// The account reference and the session-epoch reference of the stored session
// of `account_folder`.
struct HubAccountRefs {
  std::string account_ref;
  std::string session_epoch;
  friend bool operator==(const HubAccountRefs&, const HubAccountRefs&) = default;
};
base::Result<HubAccountRefs> hub_account_refs(AccountContext& context, const std::filesystem::path& account_folder);

// Whether two folders are the same path, compared component by component: a
// trailing separator or a doubled one does not count, letter case does.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);


}  // namespace zelqa::account
