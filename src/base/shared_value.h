// A process-wide value that any thread may read or replace. Readers get a copy
// taken under the lock, so a replacement never changes what they hold.
#pragma once

#include <mutex>
#include <utility>

namespace zelqa::base {

template <typename T>
class SharedValue {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // Sets `value` only while the held one is empty (tests false); answers
  // whether it did.
  bool set_if_empty(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  // Replaces the held value and hands the old one out, so that the caller
  // drops it outside the lock.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  // Runs `action` on the held value under the lock and answers its result.
  template <typename Action>
  decltype(auto) with(Action&& action) {
    std::lock_guard lock(mutex_);
    return std::forward<Action>(action)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace zelqa::base
