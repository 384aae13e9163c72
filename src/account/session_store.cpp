#include "account/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "account/account_context.h"
#include "account/account_home.h"
#include "account/hub_address.h"
#include "base/atomic_file.h"
#include "base/file_identity.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;

const std::filesystem::path& session_stamp_file(const std::filesystem::path& home) {
  return account_home_files(home).session_stamp;
}

// The stamp's text and the identity of the file it was read from; nothing
// when it is missing or cannot be read, which makes the reader ask the store.
struct ReadStamp {
  std::string text;
  base::FileIdentity identity;
};
std::optional<ReadStamp> read_session_stamp(const std::filesystem::path& home) {
  const int fd = ::open(session_stamp_file(home).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  const auto identity = base::file_identity(fd);
  char buffer[kMaxSessionStampBytes + 1];
  ssize_t got;
  do {
    got = ::read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  // A stamp is one write of a short text: anything else counts as none.
  if (!identity || got <= 0 || static_cast<std::size_t>(got) > kMaxSessionStampBytes)
    return std::nullopt;
  return ReadStamp{std::string(buffer, static_cast<std::size_t>(got)), *identity};
}

// The identity of the stamp file as the stamp's reader would meet it (not
// through a link), or nothing.
std::optional<base::FileIdentity> session_stamp_identity(const std::filesystem::path& home) {
  struct stat metadata {};
  if (::lstat(session_stamp_file(home).c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode))
    return std::nullopt;
  return base::file_identity_of(metadata);
}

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
  return std::filesystem::exists(account_home_files(account_home_dir()).signed_out_marker, ec) && !ec;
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

namespace {

std::optional<base::FileIdentity> settled_identity(const std::optional<ReadStamp>& stamp) {
  if (stamp && base::file_identity_settled(stamp->identity, std::chrono::system_clock::now()))
    return stamp->identity;
  return std::nullopt;
}

// The session that `context` holds for the stamp of `home` as it is now, or
// the sign-out's failure; nothing when the store must be read. `stamp` gets
// the stamp text when it had to be read.
std::optional<Result<records::Session>> held_session(AccountContext& context,
                                                     const std::filesystem::path& home,
                                                     std::optional<ReadStamp>& stamp) {
  auto& memory = context.session_text();
  // The sign-out marker is looked at once for each answer given here.
  bool marker_looked = false;
  // A stamp file with the settled identity of the one last read holds the
  // same text: its metadata is enough.
  if (const auto identity = session_stamp_identity(home)) {
    if (signed_out_marker_present()) return fail("UNAUTHORIZED: 已退出，请重新登录");
    marker_looked = true;
    std::lock_guard lock(memory.mutex);
    if (memory.session && memory.stamp_identity == identity && memory.home == home)
      return *memory.session;
  }
  stamp = read_session_stamp(home);
  if (stamp) {
    if (!marker_looked && signed_out_marker_present()) return fail("UNAUTHORIZED: 已退出，请重新登录");
    std::lock_guard lock(memory.mutex);
    if (memory.session && memory.stamp == stamp->text && memory.home == home) {
      memory.stamp_identity = settled_identity(stamp);
      return *memory.session;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Result<records::Session>> read_held_hub_session(AccountContext& context) {
  std::optional<ReadStamp> stamp;
  return held_session(context, account_home_dir(), stamp);
}

Result<records::Session> read_hub_session(AccountContext& context) {
  // The stamp is read before the store: a write that ends after this read
  // leaves another stamp, so the next reader asks the store again.
  const std::filesystem::path home = account_home_dir();
  auto& memory = context.session_text();
  std::optional<ReadStamp> stamp;
  if (auto held = held_session(context, home, stamp)) return std::move(*held);
  TRY_ASSIGN(std::string text, read_hub_session_text());
  std::optional<records::Session> reused;
  {
    std::lock_guard lock(memory.mutex);
    if (memory.session && memory.text == text) reused = memory.session;
  }
  if (!reused) {
    TRY_ASSIGN(records::Session parsed, parse_hub_session(text));
    reused = std::move(parsed);
  }
  std::lock_guard lock(memory.mutex);
  memory.home = home;
  memory.stamp_identity = settled_identity(stamp);
  memory.stamp = stamp ? std::optional(std::move(stamp->text)) : std::nullopt;
  memory.text = std::move(text);
  memory.session = reused;
  return std::move(*reused);
}

void stamp_session_written() {
  const std::filesystem::path file = session_stamp_file(account_home_dir());
  std::error_code error;
  std::filesystem::create_directories(file.parent_path(), error);
  if (!error && base::write_file_atomically(file, base::new_uuid_text())) return;
  // A stamp that cannot be renewed must not stay: without one, readers ask
  // the store every time.
  std::filesystem::remove(file, error);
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
