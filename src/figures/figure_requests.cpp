/*
 * Keeps a mutex-guarded map from request id to the user, the start time and the shared cancelled
 * flag of a model request. `start` inserts a running entry and returns a guard holding the same
 * flag; `cancel` sets that flag, or leaves a not-running entry when the id is unknown. The guard's
 * destructor calls `release`, which ends the registration. Both `start` and `cancel` purge before
 * they look the id up, so an expired cancel no longer blocks its id.
 */
#include "figures/figure_requests.h"

#include <utility>

namespace zelqa::figures {

// Nulls the source's registry pointer, so that only the guard moved to releases the entry.
FigureRequestGuard::FigureRequestGuard(FigureRequestGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      request_id_(std::move(other.request_id_)),
      cancelled_(std::move(other.cancelled_)) {}

FigureRequestGuard::~FigureRequestGuard() {
  if (registry_ != nullptr) registry_->release(request_id_, cancelled_);
}

// With no clock given, an aliasing pointer with an empty owner refers to the system clock's
// instance without ever deleting it.
FigureRequestRegistry::FigureRequestRegistry(std::shared_ptr<base::Clock> clock,
                                             FigureRequestSettings settings)
    : clock_(clock ? std::move(clock)
                   : std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>(),
                                                  &base::SystemClock::instance())),
      settings_(settings) {}

void FigureRequestRegistry::purge_locked(base::Clock::MonotonicTime now) {
  std::erase_if(entries_, [&](const auto& item) {
    const FigureRequestEntry& entry = item.second;
    // A running entry stays however old it is, since its guard removes it. With the default 600
    // seconds, a cancel recorded at 100 s goes at the first purge from 700 s on.
    return !entry.running && now - entry.started_at >= settings_.purge_after;
  });
}

base::Result<FigureRequestGuard> FigureRequestRegistry::start(std::string_view request_id,
                                                              std::string_view user_id) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  {
    const std::lock_guard lock(mutex_);
    const auto now = clock_->monotonic_now();
    purge_locked(now);
    if (const auto found = entries_.find(request_id); found != entries_.end()) {
      const FigureRequestEntry& entry = found->second;
      // The owner is compared first, so another user gets the same text whether the entry is
      // running or cancelled.
      if (entry.user_id != user_id) return base::fail(std::string(kFigureRequestOtherAccountText));
      if (entry.cancelled->load()) return base::fail(std::string(kFigureCancelledText));
      return base::fail(std::string(kFigureRequestRunningText));
    }
    entries_.emplace(std::string(request_id), FigureRequestEntry{.user_id = std::string(user_id),
                                                                 .started_at = now,
                                                                 .cancelled = cancelled,
                                                                 .running = true});
  }
  // Made after the lock's scope has ended: a guard's destructor takes the same non-recursive mutex
  // through `release`.
  return FigureRequestGuard(*this, std::string(request_id), std::move(cancelled));
}

base::Result<void> FigureRequestRegistry::cancel(std::string_view request_id,
                                                 std::string_view user_id) {
  const std::lock_guard lock(mutex_);
  const auto now = clock_->monotonic_now();
  purge_locked(now);
  if (const auto found = entries_.find(request_id); found != entries_.end()) {
    FigureRequestEntry& entry = found->second;
    if (entry.user_id != user_id) return base::fail(std::string(kFigureRequestOtherAccountText));
    // The guard shares this flag, so running work sees the change without the lock. Cancelling a
    // not-running entry again does not renew its `started_at`.
    entry.cancelled->store(true);
    return base::ok();
  }
  // A cancel that overtook its request keeps the id refused until the purge.
  entries_.emplace(std::string(request_id),
                   FigureRequestEntry{.user_id = std::string(user_id),
                                      .started_at = now,
                                      .cancelled = std::make_shared<std::atomic<bool>>(true),
                                      .running = false});
  return base::ok();
}

bool FigureRequestRegistry::release(std::string_view request_id,
                                    const FigureCancelFlag& cancelled) {
  const std::lock_guard lock(mutex_);
  const auto found = entries_.find(request_id);
  if (found == entries_.end() || found->second.cancelled != cancelled) return false;
  entries_.erase(found);
  return true;
}

}  // namespace zelqa::figures
