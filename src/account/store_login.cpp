/*
 * Turns a hub's sign-in reply into the stored login of this machine. Everything that needs the hub
 * comes first and without a lock: the token is checked, the account confirmed and the session
 * built in memory. Then, under both login locks, the hub address, the credential entry and the
 * sign-out marker are changed in that order, and the context is told last. A failure returns at
 * once and undoes nothing, so the order of the steps decides what a half-finished sign-in leaves
 * behind.
 */
#include "account/store_login.h"

#include <system_error>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_client.h"
#include "account/hub_services.h"
#include "account/renewal.h"
#include "account/session_store.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/uuid.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;

}  // namespace

Result<void> store_login(AccountContext& context, std::string_view hub, const json& reply, bool resume_on_reopen) {
  const json& token = base::member_or_null(reply, "token");
  if (!token.is_string() || token.get_ref<const std::string&>().empty()) return fail("登录未完成，请重试");
  const std::string& new_token = token.get_ref<const std::string&>();

  // The account must be the one the hub confirms for the new token.
  TRY_ASSIGN(const records::User signed_in, parse_hub_user(base::member_or_null(reply, "user")));
  TRY_ASSIGN(const json me, hub_auth_call(context, hub, kHubMePath, new_token, std::nullopt));
  TRY_ASSIGN(records::User confirmed, parse_hub_user(base::member_or_null(me, "user")));
  if (confirmed.id != signed_in.id) return fail("登录信息不一致，请重新登录");

  // Read once, so that the reply's expiry times and the lifetimes derived from them count from the
  // same instant.
  const std::uint64_t now = unix_now_secs(context);
  TRY_ASSIGN(const RefreshReply renewal, parse_refresh_response(reply, now, /*expiry_required=*/false));
  const TokenLifetimes lifetimes = token_lifetimes(renewal, now);
  records::Session session;
  session.hub = std::string(hub);
  session.token = new_token;
  session.user = std::move(confirmed);
  session.refresh_token = renewal.refresh_token;
  session.refresh_expires_at = renewal.refresh_expires_at;
  session.resume_on_reopen = resume_on_reopen;
  session.session_epoch = base::new_uuid_text();
  session.refresh_at = lifetimes.refresh_at;
  session.expires_at = lifetimes.expires_at;

  // Taken only after the hub has answered, so a slow network does not hold up other writers, and
  // held until the return.
  TRY_ASSIGN(const auto locks, lock_stored_login(context));

  const auto accounts = account_home_dir() / "accounts";
  std::error_code error;
  std::filesystem::create_directories(accounts, error);
  if (error) return fail("无法保存服务地址，请重试");
  std::string hub_config;
  try {
    hub_config = json{{"platformUrl", std::string(hub)}}.dump();
  } catch (const json::exception&) {
    return fail("无法保存服务地址，请重试");
  }
  if (!base::write_file_atomically(accounts / "hub.json", hub_config)) return fail("无法保存服务地址，请重试");

  auto text = records::session_to_text(session);
  if (!text) return fail("无法保存登录");
  TRY_ASSIGN(const CredentialEntry entry, hub_session_entry());
  if (!entry.write(*text)) return fail("无法保存登录凭据到系统安全存储");
  {
    TRY_ASSIGN(const CredentialEntry again, hub_session_entry());
    auto back = again.read();
    if (!back || !*back || **back != *text) return fail("登录凭据保存后校验失败，请重试");
  }

  const auto marker = accounts / "logged-out";
  // When the look itself fails, the removal is tried anyway and its own result decides; removing a
  // marker that does not exist is no error. The marker goes only after the entry has read back
  // correctly, so a failed save leaves a signed-out home signed out.
  if (std::filesystem::exists(marker, error) || error) {
    std::filesystem::remove(marker, error);
    if (error) return fail("无法完成登录状态切换");
  }
  // Last, because this renews the stamp: a reader that meets the new stamp finds the entry and the
  // marker already in their final state.
  context.session_changed();
  return base::ok();
}

}  // namespace zelqa::account
