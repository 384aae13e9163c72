// The injectable clock. Everything that reads the time or waits for a duration
// (time-outs, polls, back-offs) asks a Clock, so that tests drive time with a
// ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "base/shared_value.h"

namespace zelqa::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // The calendar time; it may jump when the system's time is set.
  virtual WallTime wall_now() const = 0;
  // A time that only moves forward, for measuring durations.
  virtual MonotonicTime monotonic_now() const = 0;
  // Waits until `duration` has passed on the monotonic time, or until `stop` is
  // requested. True when the whole duration passed.
  virtual bool sleep_for(Duration duration, std::stop_token stop = {}) = 0;

  // The wall time as whole Unix seconds and milliseconds (rounded towards the past).
  std::int64_t unix_seconds() const;
  std::int64_t unix_ms() const;
};

// The system's clocks. Stateless; one shared instance serves everyone.
class SystemClock final : public Clock {
 public:
  static SystemClock& instance();

  WallTime wall_now() const override;
  MonotonicTime monotonic_now() const override;
  bool sleep_for(Duration duration, std::stop_token stop = {}) override;
};

// A clock that moves only when a test moves it. Sleepers wake when `advance`
// carries the monotonic time past their deadline or their stop is requested.
class ManualClock final : public Clock {
 public:
  // Starts at the given wall time (by default 2024-01-01T00:00:00Z) and at an
  // arbitrary fixed monotonic time.
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1704067200)));

  WallTime wall_now() const override;
  MonotonicTime monotonic_now() const override;
  bool sleep_for(Duration duration, std::stop_token stop = {}) override;

  // Moves both times forward and wakes the sleepers that are due.
  void advance(Duration duration);
  // Sets the wall time alone, as when the user changes the system's time.
  void set_wall(WallTime time);
  // How many threads are inside sleep_for right now.
  std::size_t sleepers() const;
  // Waits, in real time up to `limit`, until at least `count` threads sleep, so
  // a test can advance only once the code under test is waiting. True when they do.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  WallTime wall_;
  MonotonicTime monotonic_;
  std::size_t sleepers_ = 0;
};

// A replaceable clock for a subsystem's process-wide timing: the system clock
// until a test installs another. Safe from any thread; the clock handed out
// stays alive while the caller uses it.
class ClockSlot {
 public:
  void set(std::shared_ptr<Clock> clock);
  std::shared_ptr<Clock> get() const;

 private:
  SharedValue<std::shared_ptr<Clock>> clock_;
};

}  // namespace zelqa::base
