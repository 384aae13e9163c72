/*
 * Holds one pending wake-up as a flag under a mutex, with a condition variable to rouse the
 * receiver when a message arrives or the channel closes.
 */
#include "agent/recovery/wake_channel.h"

#include "base/thread_role.h"

namespace zelqa::agent::recovery {

bool WakeChannel::try_send() {
  {
    std::lock_guard lock(mutex_);
    if (full_ || closed_) return false;
    full_ = true;
  }
  wake_.notify_one();
  return true;
}

bool WakeChannel::receive_for(std::chrono::milliseconds timeout) {
  base::assert_not_window_thread();
  std::unique_lock lock(mutex_);
  // The predicate absorbs spurious wake-ups. A message sent before close() is still delivered
  // once, because `full_` decides the result.
  if (!wake_.wait_for(lock, timeout, [this] { return full_ || closed_; }) || !full_) return false;
  full_ = false;
  return true;
}

void WakeChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

bool WakeChannel::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
  auto channel = std::make_shared<WakeChannel>();
  return {WakeSender{channel}, WakeReceiver{channel}};
}

}  // namespace zelqa::agent::recovery
