/*
 * Resolves the folder that holds the sign-in state and derives the paths beneath it. A
 * process-wide cell, written at most once under its mutex, goes before the environment, which is
 * read afresh on each call that gets that far. The two path builders each keep their last result
 * per thread, so a repeated question needs neither a lock nor another join or hash.
 */
#include "account/account_home.h"

#include <mutex>
#include <optional>
#include <string>

#include "account/hub_address.h"
#include "account/session_store.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "os/environment.h"
#include "os/profile_dir.h"

namespace zelqa::account {
namespace {

// The set-once cell of the account home, read from any thread.
struct AccountHomeCell {
  std::mutex mutex;
  // Kept apart from `folder` because a first call that passes nothing counts too: later calls are
  // then ignored and the environment decides.
  bool set = false;
  std::optional<std::filesystem::path> folder;
};

AccountHomeCell& cell() {
  static AccountHomeCell instance;
  return instance;
}

std::optional<std::filesystem::path> initialised_home() {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  return c.folder;
}

}  // namespace

void init_account_home(std::optional<std::filesystem::path> folder) {
  auto& c = cell();
  std::lock_guard lock(c.mutex);
  if (c.set) return;
  c.set = true;
  c.folder = std::move(folder);
}

std::filesystem::path account_home_dir() {
  if (auto folder = initialised_home()) return *folder;
  // An empty value counts as unset, since an empty path would put "accounts" directly in the
  // working directory.
  if (auto value = os::get_env("ZELQA_ACCOUNT_HOME"); value && !value->empty()) {
    return std::filesystem::path(*value);
  }
  if (auto profile = os::profile_dir_from_env()) return *profile / "Kavrel";
  return std::filesystem::path("Kavrel");
}

const AccountHomeFiles& account_home_files(const std::filesystem::path& home) {
  thread_local std::optional<AccountHomeFiles> last;
  // Compared as raw text: "/a" and "/a/" count as different homes, which costs a rebuild but never
  // returns paths joined for the other spelling.
  if (!last || last->home.native() != home.native()) {
    const std::filesystem::path accounts = home / "accounts";
    last.emplace(AccountHomeFiles{.home = home,
                                  .hub_config = accounts / "hub.json",
                                  .session_stamp = accounts / kSessionStampFileName,
                                  .signed_out_marker = accounts / "logged-out"});
  }
  return *last;
}

base::Result<std::filesystem::path> account_profile_dir(const std::filesystem::path& account_home,
                                                        std::string_view hub,
                                                        std::string_view user_id) {
  // Asked with the same values on every access check: the last answer of
  // this thread is kept (it depends on the three values alone).
  struct Last {
    std::filesystem::path home;
    std::string hub;
    std::string user_id;
    base::Result<std::filesystem::path> answer;
  };
  thread_local std::optional<Last> last;
  if (last && last->home.native() == account_home.native() && last->hub == hub &&
      last->user_id == user_id)
    return last->answer;
  auto answer = [&]() -> base::Result<std::filesystem::path> {
    TRY_ASSIGN(const std::string address, validate_service_address(hub));
    // Only the parsed and reprinted id enters the path, so text such as "../x" fails here instead
    // of becoming a path component.
    const auto id = base::Uuid::parse(user_id);
    if (!id) return base::fail("用户标识无效");
    return account_home / "accounts/profiles" / base::sha256_hex(address) / id->to_string();
  }();
  // Failures are kept as well: a refused address or id gets the same error again without another
  // validation.
  last.emplace(Last{account_home, std::string(hub), std::string(user_id), answer});
  return answer;
}

}  // namespace zelqa::account
