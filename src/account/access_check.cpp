/*
 * Decides whether the stored hub session may be used for a given account folder and whether its
 * user holds an authorization. The full check tests the session against the configured hub and the
 * folder, then either reuses a recent answer kept in the account context or asks the hub, and
 * matches the reply with the session stored by then. That answer is shared under a mutex and keyed
 * by token, so a renewed token needs a new answer. The functions that hand out credentials or
 * account references build on these checks and differ in which of them they run.
 */
#include "account/access_check.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/account_refs.h"
#include "account/hub_address.h"
#include "account/hub_client.h"
#include "account/hub_services.h"
#include "account/renewal.h"
#include "account/session_store.h"
#include "base/json_fields.h"
#include "base/utf8.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;
using records::Session;
using records::User;

// A good answer counts for checks whose age in whole seconds is at most this
// (that is, for less than 5 s).
constexpr std::chrono::seconds kReuseWholeSeconds{4};

// Changes with the token, so it keys the remembered answer; `epoch_ref` leaves the token out and
// so stays the same across a renewal that keeps user and epoch.
std::string token_ref(const Session& s) { return session_token_ref(s.hub, s.token, s.session_epoch); }
std::string epoch_ref(const Session& s) { return session_epoch_ref(s.hub, s.user.id, s.session_epoch); }

// The stored session's folder and hub still those of `folder` and
// "accounts/hub.json".
Result<void> check_same_account(AccountContext& context, const Session& session,
                                const std::filesystem::path& folder) {
  // An invalid configured address fails here, before anything is compared. The hub comes before
  // the folder because the folder is derived from the session's own hub and user, and would not
  // reveal that the configuration now names another hub.
  TRY_ASSIGN(const std::string configured, validate_service_address(read_hub_config(context)));
  if (configured != session.hub) return fail(std::string(kAccountSwitchedText));
  TRY_ASSIGN(const auto profile, account_profile_dir(account_home_dir(), session.hub, session.user.id));
  if (!same_folder(profile, folder)) return fail(std::string(kAccountSwitchedText));
  return base::ok();
}

Result<User> decide_authorization(User user, std::string_view authorization) {
  if (!user_has_authorization(user, authorization)) return fail(std::string(kNotAuthorizedText));
  return user;
}

// "Bearer <token>" is a header value the HTTP client may send: no control
// characters but tab.
bool usable_as_bearer(std::string_view token) {
  for (const char c : token) {
    // Without the cast, a platform with signed `char` would see bytes from 0x80 up as negative,
    // below 0x20, and refuse them as control characters.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Compares path text only, without touching the disk. Empty components are skipped, so "/a//b/"
// equals "/a/b", but "/a/./b" does not, and links are not resolved.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The same text has the same components.
  if (a.native() == b.native()) return true;
  auto ia = a.begin(), ib = b.begin();
  const auto skip_empty = [](std::filesystem::path::iterator& it, const std::filesystem::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    // One path has run out: "/a" against "/a/b" stops here as different, because only the first is
    // at its end.
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

// Asks the hub who the session belongs to, with at most one retry. The returned session is the one
// whose token got the answer, which may differ from the one passed in, so callers must go on with
// the returned one.
Result<HubMeAnswer> hub_me(AccountContext& context, const Session& session) {
  Session current = session;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = hub_auth_call(context, current.hub, kHubMePath, current.token, std::nullopt);
    // Read again even when the call failed, because the session can be replaced while the request
    // is under way. A changed epoch reference then outranks whatever the hub answered.
    TRY_ASSIGN(const Session stored, read_hub_session());
    if (stored.refresh_failure) return fail(std::string(kRenewalRequiredText));
    if (epoch_ref(stored) != epoch_ref(current)) return fail(std::string(kIdentityChangedText));
    if (attempt == 0) {
      if (stored.token != current.token) {
        // Renewed by another process or thread meanwhile: ask again with the
        // token that is stored now.
        current = stored;
        continue;
      }
      // Reached only when the refused token is still the stored one, so a renewal made elsewhere
      // is picked up above rather than repeated.
      if (!outcome && outcome.error().message.starts_with("UNAUTHORIZED:")) {
        TRY_ASSIGN(current, refresh_hub_session(context, current, /*force=*/true));
        continue;
      }
    }
    // On the second attempt a token renewed yet again is accepted, as long as the epoch reference
    // still matches.
    if (!outcome) return fail(outcome.error().message);
    return HubMeAnswer{std::move(current), std::move(*outcome)};
  }
  ZELQA_ASSERT(false, "the second attempt always answers");
  return fail("AUTH_LOCAL_ERROR: 无法读取本机登录状态");
}

namespace {

// The stored session still usable for `account_folder`.
Result<void> check_profile_session(AccountContext& context, const Session& session,
                                   const std::filesystem::path& account_folder) {
  if (session.refresh_failure || session_matches_current(context, session)) {
    return fail(std::string(kRenewalRequiredText));
  }
  return check_same_account(context, session, account_folder);
}

// The user of the hub's good answer for `session`, while it may be reused.
std::optional<User> reused_user(AccountContext& context, const Session& session) {
  const std::string key = token_ref(session);
  auto& c = context.access_answer();
  std::lock_guard lock(c.mutex);
  // The cast drops fractions: an answer 4,999 ms old counts as 4 s and is reused, one 5,000 ms old
  // counts as 5 s and is not. The user is copied out under the lock, since another thread may
  // replace the entry.
  if (c.entry && c.entry->key == key &&
      std::chrono::duration_cast<std::chrono::seconds>(context.clock().monotonic_now() - c.entry->checked_at) <=
          kReuseWholeSeconds) {
    return c.entry->user;
  }
  return std::nullopt;
}

}  // namespace

Result<Session> read_profile_session(AccountContext& context, const std::filesystem::path& account_folder) {
  TRY_ASSIGN(Session session, read_hub_session(context));
  TRY(check_profile_session(context, session, account_folder));
  return session;
}

bool user_has_authorization(const User& user, std::string_view authorization) {
  if (authorization.empty()) return true;
  // These two names are granted to any user, whatever the role or list; other names need the admin
  // role or an exact match in the list.
  if (authorization == "docgen" || authorization == "bioflow") return true;
  if (user.role == "admin") return true;
  for (const auto& granted : user.authorizations) {
    if (granted == authorization) return true;
  }
  return false;
}

// Returns the user if the session fits the folder and the authorization is held. Only the user is
// remembered, not the decision, so one hub answer serves checks for different authorizations, and
// a refusal still leaves it reusable.
Result<User> ensure_hub_access(AccountContext& context, const std::filesystem::path& account_folder,
                               std::string_view authorization) {
  // The session, "accounts/hub.json" and the folder are read and tested once
  // here: testing the same values a second time could find nothing new. The
  // stored session is read again only where the hub's answer is to be
  // matched with it (`hub_me` and below).
  TRY_ASSIGN(const Session session, read_profile_session(context, account_folder));
  if (auto user = reused_user(context, session)) return decide_authorization(std::move(*user), authorization);

  TRY(hub_service_status(context, session.hub));
  TRY_ASSIGN(HubMeAnswer confirmed, hub_me(context, session));
  TRY_ASSIGN(User user, parse_hub_user(base::member_or_null(confirmed.reply, "user")));
  // The hub's user must be the one the session was stored for, or the answer would be remembered
  // for the wrong account.
  if (user.id != confirmed.session.user.id) return fail(std::string(kIdentityChangedText));
  TRY_ASSIGN(const Session stored, read_hub_session());
  if (epoch_ref(stored) != epoch_ref(confirmed.session)) return fail(std::string(kIdentityChangedText));

  {
    auto& c = context.access_answer();
    std::lock_guard lock(c.mutex);
    // Keyed by the confirmed session, not the one read at the start: after a renewal inside
    // `hub_me` the old token's key would never match the next check.
    c.entry = AccessAnswerMemory::Entry{token_ref(confirmed.session), user, context.clock().monotonic_now()};
  }
  return decide_authorization(std::move(user), authorization);
}

// Answers only from a held session and a remembered hub answer. An empty optional means undecided,
// not refused, and calls for `ensure_hub_access`; a failed session check is a final answer.
std::optional<Result<User>> ensure_hub_access_at_once(AccountContext& context,
                                                      const std::filesystem::path& account_folder,
                                                      std::string_view authorization) {
  auto held = read_held_hub_session(context);
  if (!held) return std::nullopt;
  if (!*held) return fail(std::move(held->error().message));
  const Session& session = **held;
  if (auto checked = check_profile_session(context, session, account_folder); !checked)
    return fail(std::move(checked.error().message));
  if (auto user = reused_user(context, session)) return decide_authorization(std::move(*user), authorization);
  return std::nullopt;
}

Result<HubCredentials> current_hub_account(AccountContext& context, const std::filesystem::path& account_folder) {
  TRY_ASSIGN(const User user, ensure_hub_access(context, account_folder, ""));
  // Read after the access check, which may have renewed the token or taken long enough for an
  // account switch; hence the folder, user and hub are compared again before the token is handed
  // out.
  TRY_ASSIGN(const Session session, read_hub_session());
  TRY_ASSIGN(const auto profile, account_profile_dir(account_home_dir(), session.hub, session.user.id));
  if (!same_folder(profile, account_folder) || user.id != session.user.id) {
    return fail(std::string(kAccountSwitchedReopenText));
  }
  TRY_ASSIGN(const std::string configured, validate_service_address(read_hub_config()));
  if (configured != session.hub) return fail(std::string(kAccountSwitchedReopenText));
  return HubCredentials{session.hub, session.token};
}

Result<HubCredentials> ensure_qa_authorization(AccountContext& context, const std::filesystem::path& account_folder) {
  // Asks with an empty authorization, which any user passes, so that a missing "qa" gets its own
  // message below.
  TRY_ASSIGN(const User user, ensure_hub_access(context, account_folder, ""));
  if (user.role != "admin" && !user_has_authorization(user, "qa")) {
    return fail("FORBIDDEN: 当前账号没有知识库问答权限");
  }
  TRY_ASSIGN(const Session session, read_hub_session());
  TRY_ASSIGN(const auto profile, account_profile_dir(account_home_dir(), session.hub, session.user.id));
  if (!same_folder(profile, account_folder) || user.id != session.user.id) {
    return fail("UNAUTHORIZED: 账号已切换");
  }
  return HubCredentials{session.hub, session.token};
}

// Gives the token only if the address, the configured hub and the session's hub agree after
// validation. Every failure yields an empty optional without a reason.
std::optional<std::string> hub_session_for_platform(AccountContext& context, std::string_view service_address) {
  auto address = validate_service_address(service_address);
  auto configured = validate_service_address(read_hub_config());
  if (!address || !configured || *address != *configured) return std::nullopt;
  auto session = read_hub_session();
  if (!session) return std::nullopt;
  auto session_hub = validate_service_address(session->hub);
  if (!session_hub || *session_hub != *address) return std::nullopt;
  const std::string& token = session->token;
  if (base::is_blank(token) || token.size() > kMaxTokenBytes) return std::nullopt;
  if (session_matches_current(context, *session) || session->refresh_failure) return std::nullopt;
  // Zero skips the expiry test; otherwise the token is refused from its expiry second on, so an
  // expiry of 1000 already fails when the clock reads 1000.
  if (session->expires_at != 0 && session->expires_at <= unix_now_secs(context)) return std::nullopt;
  if (!usable_as_bearer(token)) return std::nullopt;
  return token;
}

// Relies on the stored session and its folder check alone, without the user confirmation in
// `ensure_hub_access`.
Result<HubAccountRefs> hub_account_refs(AccountContext& context, const std::filesystem::path& account_folder) {
  TRY_ASSIGN(const Session session, read_profile_session(context, account_folder));
  return HubAccountRefs{account_ref(session.hub, session.user.id), epoch_ref(session)};
}

}  // namespace zelqa::account
