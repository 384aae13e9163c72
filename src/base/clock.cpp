/*
 * Supplies time and interruptible sleeping, either from the system or from a clock moved by hand.
 * ManualClock keeps its times and sleeper count under one mutex, and one condition variable serves
 * both the sleepers and those waiting for sleepers to arrive. A test waits for the sleepers first
 * and then advances; a sleep begun after the advance counts from the later time.
 */
#include "base/clock.h"

#include "base/thread_role.h"

namespace zelqa::base {

namespace chr = std::chrono;

namespace {

// `from + duration` without overflow, so that a caller may sleep "for ever"
// with Duration::max().
Clock::MonotonicTime deadline_after(Clock::MonotonicTime from, Clock::Duration duration) {
  // Compares with the room left, since adding first could already overflow.
  if (duration > Clock::MonotonicTime::max() - from) return Clock::MonotonicTime::max();
  return from + duration;
}

}  // namespace

// Floor also holds before 1970: -1 ms gives -1 s, where truncation would give 0.
std::int64_t Clock::unix_seconds() const {
  return chr::floor<chr::seconds>(wall_now()).time_since_epoch().count();
}

std::int64_t Clock::unix_ms() const {
  return chr::floor<chr::milliseconds>(wall_now()).time_since_epoch().count();
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

Clock::WallTime SystemClock::wall_now() const { return chr::system_clock::now(); }

Clock::MonotonicTime SystemClock::monotonic_now() const { return chr::steady_clock::now(); }

bool SystemClock::sleep_for(Duration duration, std::stop_token stop) {
  assert_not_window_thread();
  const MonotonicTime deadline = deadline_after(chr::steady_clock::now(), duration);
  // Nothing notifies this variable: it only lets a stop request cut the wait short.
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The predicate is never true, so a spurious wake-up goes back to waiting; only the deadline or
  // a stop ends it.
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

ManualClock::ManualClock(WallTime start)
    : wall_(start), monotonic_(MonotonicTime(chr::hours(1000))) {}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::MonotonicTime ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_;
}

bool ManualClock::sleep_for(Duration duration, std::stop_token stop) {
  assert_not_window_thread();
  std::unique_lock lock(mutex_);
  const MonotonicTime deadline = deadline_after(monotonic_, duration);
  // Counted only after the deadline is fixed, under the same lock, so whoever sees this sleeper
  // can advance without its wake-up being missed.
  ++sleepers_;
  changed_.notify_all();  // wait_for_sleepers may be watching
  // Returns the predicate's final value: a sleep that is already due reports true even if a stop
  // was requested too.
  const bool due = changed_.wait(lock, stop, [&] { return monotonic_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  return due;
}

void ManualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  wall_ += chr::duration_cast<WallTime::duration>(duration);
  monotonic_ += duration;
  changed_.notify_all();
}

// Wakes nobody, because deadlines are on the monotonic time.
void ManualClock::set_wall(WallTime time) {
  std::lock_guard lock(mutex_);
  wall_ = time;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t count, chr::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

void ClockSlot::set(std::shared_ptr<Clock> clock) { clock_.set(std::move(clock)); }

std::shared_ptr<Clock> ClockSlot::get() const {
  if (auto clock = clock_.get()) return clock;
  // The system clock lives as long as the process: no ownership to share.
  return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &SystemClock::instance());
}

}  // namespace zelqa::base
