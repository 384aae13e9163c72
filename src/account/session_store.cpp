#include "account/session_store.h"

#include <system_error>
#include <utility>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_address.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;

std::filesystem::path logged_out_marker() { return account_home_dir() / "accounts/logged-out"; }

}  // namespace

std::string path_text_lossy(const std::filesystem::path& path) {
  return base::lossy_utf8_per_part(path.native());
}

Result<CredentialEntry> hub_session_entry() {
  return CredentialEntry(os::credential_store(), std::string(kHubSessionService),
                         base::sha256_hex(path_text_lossy(account_home_dir())));
}

bool signed_out_marker_present() {
  std::error_code ec;
  return std::filesystem::exists(logged_out_marker(), ec) && !ec;
}

namespace {

// The stored session's text, read afresh every time.
Result<std::string> read_hub_session_text() {
  if (signed_out_marker_present()) return fail("UNAUTHORIZED: 已退出，请重新登录");
  auto entry = hub_session_entry();
  if (!entry) return fail("AUTH_LOCAL_ERROR: 系统安全存储不可用，请重试或重新打开软件");
  auto secret = entry->read();
  if (!secret) return fail("AUTH_LOCAL_ERROR: 无法读取系统安全存储中的登录信息，请重试或重新打开软件");
  if (!*secret) return fail("UNAUTHORIZED: 请登录");
  return std::move(**secret);
}

Result<records::Session> parse_hub_session(std::string_view text) {
  auto session = records::session_from_text(text);
  if (!session) return fail("AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录");
  return std::move(*session);
}

}  // namespace

Result<records::Session> read_hub_session() {
  TRY_ASSIGN(const std::string text, read_hub_session_text());
  return parse_hub_session(text);
}

Result<records::Session> read_hub_session(AccountContext& context) {
  TRY_ASSIGN(std::string text, read_hub_session_text());
  auto& memory = context.session_text();
  {
    std::lock_guard lock(memory.mutex);
    if (memory.session && memory.text == text) return *memory.session;
  }
  TRY_ASSIGN(records::Session session, parse_hub_session(text));
  std::lock_guard lock(memory.mutex);
  memory.text = std::move(text);
  memory.session = session;
  return session;
}

Result<void> store_hub_session(AccountContext& context, const records::Session& session) {
  TRY_ASSIGN(const std::string text, records::session_to_text(session));
  auto entry = hub_session_entry();
  if (!entry) return fail("AUTH_LOCAL_ERROR: 系统安全存储不可用，请重试或重新打开软件");
  TRY(entry->write(text));
  context.session_changed();
  return base::ok();
}

Result<void> clear_hub_session(AccountContext& context) {
  {
    auto entry = hub_session_entry();
    if (!entry || !entry->write("{}")) return fail("已锁定账号，但系统无法清理旧凭据");
  }
  context.session_changed();
  auto entry = hub_session_entry();
  if (!entry || !entry->remove()) return fail("无法清除系统登录凭据");
  return base::ok();
}

Result<std::unique_lock<std::mutex>> lock_login_store(AccountContext& context) {
  try {
    return std::unique_lock<std::mutex>(context.login_store_mutex());
  } catch (const std::system_error&) {
    return fail("登录存储忙，请重试");
  }
}

Result<StoredLoginLock> lock_stored_login(AccountContext& context) {
  TRY_ASSIGN(auto file_lock, lock_account_store());
  TRY_ASSIGN(auto store_lock, lock_login_store(context));
  return StoredLoginLock{std::move(file_lock), std::move(store_lock)};
}

Result<CredentialEntry> remembered_login_store() {
  const std::string key = path_text_lossy(account_home_dir()) + ":" + read_hub_config();
  return CredentialEntry(os::credential_store(), std::string(kRememberedLoginService),
                         base::sha256_hex(key));
}

Result<std::optional<records::RememberedLogin>> read_remembered_login() {
  auto entry = remembered_login_store();
  if (!entry) return fail("系统安全存储不可用");
  auto secret = entry->read();
  if (!secret) return fail("无法读取保存的登录信息，请重新输入");
  if (!*secret) return std::optional<records::RememberedLogin>();
  auto login = records::remembered_login_from_text(**secret);
  if (!login) return fail("保存的登录信息无效，请重新输入");
  return std::optional<records::RememberedLogin>(std::move(*login));
}

Result<void> save_remembered_login(std::string_view username, std::string_view password, bool remember) {
  if (!remember) return forget_remembered_login();
  records::RememberedLogin login{std::string(base::trim_unicode(username)), std::string(password)};
  auto text = records::remembered_login_to_text(login);
  if (!text) return fail("无法保存登录信息");
  auto entry = remembered_login_store();
  if (!entry) return fail("系统安全存储不可用");
  if (!entry->write(*text)) return fail("无法安全保存账号和密码");
  auto back = entry->read();
  if (!back || !*back || **back != *text) return fail("保存的登录信息校验失败");
  return base::ok();
}

Result<void> forget_remembered_login() {
  auto entry = remembered_login_store();
  if (!entry) return fail("系统安全存储不可用");
  if (!entry->remove()) return fail("无法清除保存的登录信息，请重试");
  return base::ok();
}

}  // namespace zelqa::account
