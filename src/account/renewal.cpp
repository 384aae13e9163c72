/*
 * Exchanges the refresh token for a new token pair and saves it without undoing what others stored
 * meanwhile. refresh_hub_session runs the sequence: it re-reads the stored session under the
 * renewal mutex and the file lock, respects the back-off, asks the hub, has build_renewed_session
 * check the reply and store_renewed_session save it. A refusal goes to renewal_required_error,
 * which marks both the context and the stored session, while another failed exchange only sets the
 * time of the next attempt.
 */
#include "account/renewal.h"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>
#include <system_error>

#include "account/account_context.h"
#include "account/account_refs.h"
#include "account/account_store_lock.h"
#include "account/hub_client.h"
#include "account/hub_services.h"
#include "account/session_store.h"
#include "base/json_fields.h"
#include "base/time_text.h"
#include "base/utf8.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;
using records::Session;

constexpr std::uint64_t kRenewBeforeExpiry = 120;
// The pause after the n-th passing failure in a row; the last step repeats.
constexpr std::array<std::uint64_t, 5> kBackOffSeconds = {5, 10, 20, 40, 60};

// token_ref covers the token and so changes with each renewal. epoch_ref leaves the token out and
// stays the same across renewals, which lets the code tell a renewed session from a changed
// identity.
std::string token_ref(const Session& s) { return session_token_ref(s.hub, s.token, s.session_epoch); }
std::string epoch_ref(const Session& s) { return session_epoch_ref(s.hub, s.user.id, s.session_epoch); }

// The marker has a mutex of its own because refresh_hub_session calls this while it holds the
// renewal mutex, which cannot be locked twice by one thread.
bool marker_holds(AccountContext& context, const std::string& reference) {
  auto& renewal = context.renewal();
  std::lock_guard lock(renewal.marker_mutex);
  return renewal.failed_epoch_ref == reference;
}

// A date-time text as Unix seconds when it is RFC 3339 from 1970 on and lies
// after now.
std::optional<std::uint64_t> future_time(std::string_view text, std::uint64_t now) {
  auto seconds = base::parse_rfc3339(text);
  // A negative time must go before the cast, which would turn it into a huge value that passes as
  // a future time.
  if (!seconds || *seconds < 0) return std::nullopt;
  const auto unsigned_seconds = static_cast<std::uint64_t>(*seconds);
  if (unsigned_seconds <= now) return std::nullopt;
  return unsigned_seconds;
}

Result<std::unique_lock<std::mutex>> lock_renewal(AccountContext& context) {
  try {
    return std::unique_lock<std::mutex>(context.renewal().mutex);
  } catch (const std::system_error&) {
    return fail("AUTH_LOCAL_ERROR: 续期任务不可用");
  }
}

std::uint64_t back_off_after(std::uint32_t failures_before) {
  // With 0 earlier failures the wait is 5 s, with 2 it is 20 s, and with 7 the index is held at 4,
  // which gives 60 s.
  return kBackOffSeconds[std::min<std::size_t>(failures_before, kBackOffSeconds.size() - 1)];
}

}  // namespace

std::uint64_t unix_now_secs(const AccountContext& context) {
  const std::int64_t seconds = context.clock().unix_seconds();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<RefreshReply> parse_refresh_response(const json& reply, std::uint64_t now, bool expiry_required) {
  RefreshReply out;
  const auto fields = base::FieldReader::members_of(reply);
  auto refresh_token = fields.required("refresh_token", base::read_string);
  if (!refresh_token || refresh_token->size() > kMaxTokenBytes || base::is_blank(*refresh_token)) {
    return fail("AUTH_INVALID_RESPONSE: 登录服务未返回续期凭证");
  }
  out.refresh_token = std::move(*refresh_token);

  // A null member is read as an absent one; one of another type, as no time.
  const auto refresh_expires = fields.nullable("refresh_expires_at", base::read_string);
  // Skipped only when the expiry is optional and the member is null or absent. A member of the
  // wrong type or a time already past fails even where no expiry is required.
  if (expiry_required || !refresh_expires || *refresh_expires) {
    auto seconds = refresh_expires && *refresh_expires ? future_time(**refresh_expires, now) : std::nullopt;
    if (!seconds) return fail("AUTH_INVALID_RESPONSE: 续期凭证有效期无效");
    out.refresh_expires_at = *seconds;
  }

  // A token expiry that is not a text is no expiry.
  if (const auto token_expires = fields.field("token_expires_at", base::read_string); token_expires && *token_expires) {
    out.token_expires_at = future_time(**token_expires, now);
  }
  return out;
}

TokenLifetimes token_lifetimes(const RefreshReply& reply, std::uint64_t now) {
  TokenLifetimes out;
  if (reply.token_expires_at) {
    out.expires_at = *reply.token_expires_at;
  } else if (reply.refresh_expires_at && *reply.refresh_expires_at > now) {
    out.expires_at = *reply.refresh_expires_at;
  } else {
    out.expires_at = records::kUnknownExpiry;
  }
  // With now at 1000, an expiry of 1900 gives 1780, and one of 1060 gives 940, which is raised to
  // 1000 and so is due at once. The comparison keeps an expiry below 120 from wrapping round.
  const std::uint64_t due = out.expires_at >= kRenewBeforeExpiry ? out.expires_at - kRenewBeforeExpiry : 0;
  out.refresh_at = std::max(due, now);
  return out;
}

Result<Session> build_renewed_session(const AccountContext& context, const json& reply, const Session& stored) {
  const std::uint64_t now = unix_now_secs(context);
  const auto token = base::FieldReader::members_of(reply).required("token", base::read_string);
  // A repeated token is refused because a changed token is how other threads and processes
  // recognise that a renewal has taken place.
  if (!token || token->empty() || token->size() > kMaxTokenBytes || *token == stored.token) {
    return fail("AUTH_INVALID_RESPONSE: 续期服务未返回新的登录凭证");
  }
  TRY_ASSIGN(const RefreshReply parsed, parse_refresh_response(reply, now, /*expiry_required=*/true));
  if (parsed.refresh_token == stored.refresh_token) {
    return fail("AUTH_INVALID_RESPONSE: 续期服务未轮换续期凭证");
  }
  const TokenLifetimes lifetimes = token_lifetimes(parsed, now);
  // Starting from a copy keeps the hub, user and session epoch, so epoch_ref of the renewed
  // session equals that of the old one.
  Session renewed = stored;
  renewed.token = *token;
  renewed.refresh_token = parsed.refresh_token;
  renewed.refresh_expires_at = parsed.refresh_expires_at;
  renewed.expires_at = lifetimes.expires_at;
  renewed.refresh_at = lifetimes.refresh_at;
  renewed.refresh_failure.reset();
  return renewed;
}

Result<bool> store_renewed_session(AccountContext& context, const Session& old, const Session& next) {
  auto store_lock = lock_login_store(context);
  if (!store_lock) return fail("AUTH_LOCAL_ERROR: 登录存储忙");
  auto current = read_hub_session();
  if (!current) return false;
  // A session that was replaced while the request ran has another token; it is left alone, and
  // false tells the caller so.
  if (token_ref(*current) != token_ref(old)) return false;

  // Written by other operations while the request ran; never overwritten here.
  Session to_store = next;
  to_store.user = current->user;
  to_store.restart_nonce = current->restart_nonce;
  to_store.resume_on_reopen = current->resume_on_reopen;

  auto text = records::session_to_text(to_store);
  if (!text) return fail("AUTH_LOCAL_ERROR: 无法保存续期凭证");
  TRY_ASSIGN(const CredentialEntry entry, hub_session_entry());
  if (!store_hub_session(context, to_store)) return fail("AUTH_LOCAL_ERROR: 无法保存续期凭证");
  // The entry is read back and compared as a whole, so that a write that did not take hold is
  // reported and not mistaken for a saved token.
  auto back = entry.read();
  if (!back || !*back || **back != *text) return fail("AUTH_LOCAL_ERROR: 续期凭证保存校验失败");
  return true;
}

Result<void> renewal_required_error(AccountContext& context, const Session& session) {
  auto current = read_hub_session();
  if (!current) return fail(std::string(kRenewalRequiredText));
  // The refusal concerned a token that is no longer stored, so the newer session must not be
  // marked.
  if (token_ref(*current) != token_ref(session)) return base::ok();
  {
    auto& renewal = context.renewal();
    std::lock_guard lock(renewal.marker_mutex);
    renewal.failed_epoch_ref = epoch_ref(*current);
  }
  // Only the tokens, the refresh expiry and the failure mark change. The epoch reference stays the
  // same, so later renewals of this sign-in are recognised and refused.
  Session marked = *current;
  marked.token.clear();
  marked.refresh_token.clear();
  marked.refresh_expires_at.reset();
  marked.refresh_failure = std::string(kRefreshFailedMark);
  // The in-memory marker keeps the refusal even when this write fails.
  (void)store_renewed_session(context, *current, marked);
  return fail(std::string(kRenewalRequiredText));
}

bool session_matches_current(AccountContext& context, const Session& session) {
  return marker_holds(context, epoch_ref(session));
}

// Waits for a renewal in progress, which holds the same mutex throughout. The stored token must be
// the tracked one, so failures of an earlier token do not count.
bool cached_session_current(AccountContext& context) {
  auto lock = lock_renewal(context);
  if (!lock) return false;
  const RenewalMemory::State& state = context.renewal().state;
  if (!state.tracked || state.failures == 0) return false;
  auto stored = read_hub_session();
  return stored && token_ref(*stored) == *state.tracked;
}

Result<Session> refresh_hub_session(AccountContext& context, const Session& session, bool force) {
  TRY_ASSIGN(auto renewal_lock, lock_renewal(context));
  RenewalMemory::State& state = context.renewal().state;

  // A session that is not yet due comes back unchanged unless it is in back-off: a forced renewal
  // that failed early is retried without waiting for refresh_at.
  if (!force && unix_now_secs(context) < session.refresh_at) {
    const bool in_back_off = state.tracked == token_ref(session) && state.failures > 0;
    if (!in_back_off) return session;
  }

  // Held to the end: other processes renewing the same session wait here and
  // then find the new token.
  TRY_ASSIGN(auto file_lock, lock_account_store());
  TRY_ASSIGN(const Session stored, read_hub_session());
  // The identity is checked before the token: another epoch reference means a different sign-in,
  // whose tokens must not be handed to this caller.
  if (epoch_ref(stored) != epoch_ref(session)) return fail("UNAUTHORIZED: 登录身份已变化");
  if (stored.refresh_failure || marker_holds(context, epoch_ref(stored))) {
    return fail(std::string(kRenewalRequiredText));
  }
  if (stored.token != session.token) return stored;  // renewed elsewhere already

  const std::string stored_ref = token_ref(stored);
  // Failures are counted per token, so a token not tracked so far starts without a back-off.
  if (state.tracked != stored_ref) state = RenewalMemory::State{stored_ref, std::nullopt, 0, 0};

  // Fails in either case: renewal_required_error answers success when the stored session has
  // changed, but this caller's renewal was still refused.
  auto refusal = [&]() -> Result<Session> {
    auto marked = renewal_required_error(context, stored);
    if (!marked) return fail(marked.error().message);
    return fail(std::string(kRenewalRequiredText));
  };

  const std::uint64_t now = unix_now_secs(context);
  // A refresh token that is missing or has run out is treated as refused without asking the hub;
  // an expiry equal to now counts as run out.
  if (stored.refresh_token.empty() || (stored.refresh_expires_at && now >= *stored.refresh_expires_at)) {
    return refusal();
  }
  // Applies to forced renewals too. After a first failure at 1000 the next attempt is at 1005, and
  // calls until then get the stored error without a request.
  if (now < state.next_attempt) {
    return fail(state.last_error.value_or("AUTH_SERVICE_UNAVAILABLE: 登录续期稍后重试"));
  }

  auto renewed = [&]() -> Result<Session> {
    TRY_ASSIGN(const json reply, hub_auth_call(context, stored.hub, kHubRefreshPath, std::nullopt,
                                               json{{"refresh_token", stored.refresh_token}}));
    return build_renewed_session(context, reply, stored);
  }();

  if (!renewed) {
    const std::string& error = renewed.error().message;
    // Only this code ends the login. An unusable reply or a failed connection leads to the
    // back-off below, and the stored session stays as it is.
    if (error.starts_with("UNAUTHORIZED:")) return refusal();
    const std::uint64_t wait = back_off_after(state.failures);
    // The count stops at its maximum, because wrapping to 0 would look like no back-off and start
    // again at 5 s.
    if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
    // The clock is read again because the request itself may have taken a while; the wait counts
    // from its end.
    state.next_attempt = unix_now_secs(context) + wait;
    state.last_error = error;
    return fail(error);
  }

  auto saved = store_renewed_session(context, stored, *renewed);
  // Forgotten whether or not the save worked, so the next renewal begins with a fresh state and no
  // back-off.
  state.tracked.reset();
  if (!saved) return fail(saved.error().message);
  if (!*saved) return fail("UNAUTHORIZED: 登录身份已变化");
  return std::move(*renewed);
}

Result<void> refresh_session_if_due(AccountContext& context, const Session& profile_session) {
  if (profile_session.refresh_token.empty()) return base::ok();
  // The renewed session is not handed back from here; it is left in the store.
  TRY(refresh_hub_session(context, profile_session, /*force=*/false));
  return base::ok();
}

}  // namespace zelqa::account
