// The recovery wake-up channel: room for one message, sent without waiting.
// The window-event listener sends on it whenever the main window gains focus;
// the recovery watcher of the agent shell host waits on its receiving end.
// Two sends before the watcher looks leave one message, which is all the
// watcher needs to know.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

namespace zelqa::agent::recovery {

class WakeChannel {
 public:
  // Puts the message in when the place is free; false when a message is
  // already waiting. Never blocks on the receiver.
  bool try_send();
  // Waits at most `timeout` for the message and takes it; false on time-out
  // or once the channel is closed.
  bool receive_for(std::chrono::milliseconds timeout);
  // Ends the channel at shutdown: a waiting receiver wakes, sends do nothing.
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool full_ = false;
  bool closed_ = false;
};

// Both ends share one channel; the names say which side holds which.
struct WakeSender {
  std::shared_ptr<WakeChannel> channel;
};
struct WakeReceiver {
  std::shared_ptr<WakeChannel> channel;
};

std::pair<WakeSender, WakeReceiver> make_wake_channel();

}  // namespace zelqa::agent::recovery
