// Keeping the stored hub session usable: the refresh token is exchanged for a
// new token pair shortly before the access token runs out, or at once when the
// hub refused the access token. A refused exchange ends the login for good
// (the stored session is marked); any other failure is retried after a pause
// that grows from 5 s to 60 s.
//
// Locks, always in this order: the renewal state (the context's, held for a
// whole renewal), the account-store file lock (all processes of the account
// home), the login-store lock (this process, only while saving).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::account {

inline constexpr std::string_view kRenewalRequiredText = "AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录";
inline constexpr std::string_view kRefreshFailedMark = "refresh_failed";

class AccountContext;

// Whole Unix seconds of the context's clock; a time before 1970 counts as 0.
std::uint64_t unix_now_secs(const AccountContext& context);

// What a sign-in or renewal reply says about the token lifetimes.
struct RefreshReply {
  std::string refresh_token;  // as received, never trimmed
  std::optional<std::uint64_t> refresh_expires_at;
  std::optional<std::uint64_t> token_expires_at;  // only when it is after now
};

// Reads `refresh_token`, `refresh_expires_at` (required when `expiry_required`)
// and `token_expires_at` of a reply.
base::Result<RefreshReply> parse_refresh_response(const nlohmann::json& reply, std::uint64_t now,
                                                  bool expiry_required);

struct TokenLifetimes {
  std::uint64_t expires_at = 0;
  std::uint64_t refresh_at = 0;
};
// The token's expiry (else the refresh token's, else unknown) and the time
// renewal becomes due: two minutes earlier, but never before now.
TokenLifetimes token_lifetimes(const RefreshReply& reply, std::uint64_t now);

// The stored session with the reply's rotated tokens and lifetimes.
base::Result<records::Session> build_renewed_session(const AccountContext& context, const nlohmann::json& reply,
                                                     const records::Session& stored);

// Marks a session whose renewal the hub refused (both tokens blanked,
// `refresh_failure` set) unless the stored session has changed meanwhile.
// Answers nothing when it changed, else the renewal-required text.
base::Result<void> renewal_required_error(AccountContext& context, const records::Session& session);

// Saves `next` in place of `old` when the stored session still holds `old`'s
// token, keeping the stored user, restart nonce and resume flag. True when
// saved; false when the stored session changed or cannot be read.
base::Result<bool> store_renewed_session(AccountContext& context, const records::Session& old,
                                         const records::Session& next);

// True when this context saw the renewal of this session's sign-in refused.
bool session_matches_current(AccountContext& context, const records::Session& session);
// True while a renewal of the stored session is in back-off.
bool cached_session_current(AccountContext& context);

// Renews `session` when due (or at once with `force`) and answers the session
// to use from now on: the renewed one, the one another process or thread
// stored meanwhile, or `session` unchanged when nothing was due.
base::Result<records::Session> refresh_hub_session(AccountContext& context, const records::Session& session,
                                                   bool force);

// The periodic renewal of the session read for the running profile folder:
// nothing to do without a refresh token, else renewal when due.
base::Result<void> refresh_session_if_due(AccountContext& context, const records::Session& profile_session);

}  // namespace zelqa::account
