// A lock that remembers being left by an exception. A holder that unwinds may
// have left the guarded state half changed, so later holders are told the
// lock is broken instead of using that state.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace zelqa::remote::connection {

class BreakableLock {
 public:
  // Holding the lock; leaving by an exception marks it broken.
  class Hold {
   public:
    Hold(Hold&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exceptions_(other.exceptions_) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (!lock_) return;
      if (std::uncaught_exceptions() > exceptions_) lock_->broken_ = true;
      lock_->mutex_.unlock();
    }

    // Whether an earlier holder left by an exception.
    bool broken() const { return lock_->broken_; }

   private:
    friend class BreakableLock;
    explicit Hold(BreakableLock& lock) : lock_(&lock), exceptions_(std::uncaught_exceptions()) {}

    BreakableLock* lock_;
    int exceptions_;
  };

  // The hold, once the lock is free.
  Hold take() {
    mutex_.lock();
    return Hold(*this);
  }

  // The hold, or nullopt while someone else holds the lock.
  std::optional<Hold> try_take() {
    if (!mutex_.try_lock()) return std::nullopt;
    return Hold(*this);
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by `mutex_`
};

}  // namespace zelqa::remote::connection
