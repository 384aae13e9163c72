/*
 * A wake-up signal with room for one: a send sets a flag and a receive waits for it and clears it,
 * so a burst of sends before a receive wakes the receiver once. Separately, a process-wide slot
 * keeps the recovery sender.
 */
#include "app/wake_channel.h"

namespace zelqa::app {

bool WakeChannel::try_send() {
  {
    std::lock_guard lock(mutex_);
    if (full_) return false;
    full_ = true;
  }
  wake_.notify_one();
  return true;
}

bool WakeChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate catches a signal sent before the wait began and ignores spurious wake-ups.
  if (!wake_.wait_for(lock, timeout, [this] { return full_; })) return false;
  full_ = false;
  return true;
}

void WakeChannel::receive() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return full_; });
  full_ = false;
}

std::pair<WakeSender, WakeReceiver> make_wake_channel() {
  auto channel = std::make_shared<WakeChannel>();
  return {WakeSender{channel}, WakeReceiver{channel}};
}

namespace {

struct SenderSlot {
  std::mutex mutex;
  std::shared_ptr<WakeChannel> sender;
};

SenderSlot& sender_slot() {
  static SenderSlot slot;
  return slot;
}

}  // namespace

bool set_recovery_wake_sender(WakeSender sender) {
  auto& slot = sender_slot();
  std::lock_guard lock(slot.mutex);
  // The first channel stays; a later one is refused.
  if (slot.sender) return false;
  slot.sender = std::move(sender.channel);
  return true;
}

std::shared_ptr<WakeChannel> recovery_wake_sender() {
  auto& slot = sender_slot();
  std::lock_guard lock(slot.mutex);
  return slot.sender;
}

}  // namespace zelqa::app
