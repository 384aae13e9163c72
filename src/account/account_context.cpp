/*
 * Holds the account state together: settings are handed out and replaced under their own lock, and
 * a session write first drops the reused access answer, then renews the stamp.
 */
#include "account/account_context.h"

#include <unistd.h>

#include <utility>

#include "account/session_store.h"

namespace zelqa::account {
namespace {

// The system's clock behind a shared handle that never deletes it.
std::shared_ptr<base::Clock> system_clock() {
  // Aliasing an empty owner gives a non-null pointer without a control block, so releasing the
  // last copy runs no deleter.
  return std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::SystemClock::instance());
}

}  // namespace

AccountContext::AccountContext(std::shared_ptr<base::Clock> clock, AccountSettings settings)
    : clock_(clock ? std::move(clock) : system_clock()), settings_(std::move(settings)) {}

AccessLogMemory::~AccessLogMemory() {
  if (fd >= 0) ::close(fd);
}

AccountSettings AccountContext::settings() const {
  std::lock_guard lock(settings_mutex_);
  return settings_;
}

void AccountContext::set_settings(AccountSettings settings) {
  std::lock_guard lock(settings_mutex_);
  settings_ = std::move(settings);
}

void AccountContext::session_changed() {
  {
    std::lock_guard lock(access_answer_.mutex);
    access_answer_.entry.reset();
  }
  // Stamped after the block above has released the answer's lock.
  stamp_session_written();
}

}  // namespace zelqa::account
