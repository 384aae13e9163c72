// The figure model requests that are registered now, by request id: one
// running request per id, and the cancelled flag through which "figure_cancel"
// reaches a running edit (or refuses one that has not started yet). Nothing of
// it is stored; the desktop makes one for the whole process.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "figures/figure_model_client.h"

namespace zelqa::figures {

inline constexpr std::string_view kFigureRequestRunningText = "Figure request is already running";
inline constexpr std::string_view kFigureRequestOtherAccountText =
    "UNAUTHORIZED: Figure request belongs to another account";

struct FigureRequestSettings {
  // A cancel made for a request that had not started keeps its id refused
  // for this long.
  std::chrono::seconds purge_after{600};
};

struct FigureRequestEntry {
  std::string user_id;
  base::Clock::MonotonicTime started_at;
  FigureCancelFlag cancelled;
  // True for an edit that runs; false for a cancel that came first.
  bool running = false;
};

class FigureRequestRegistry;

// Holds a running request's entry for as long as its work lasts; dropping it
// removes the entry, unless a later request has since taken the id.
class FigureRequestGuard {
 public:
  FigureRequestGuard(FigureRequestGuard&& other) noexcept;
  FigureRequestGuard(const FigureRequestGuard&) = delete;
  FigureRequestGuard& operator=(const FigureRequestGuard&) = delete;
  FigureRequestGuard& operator=(FigureRequestGuard&&) = delete;
  ~FigureRequestGuard();

  const std::string& request_id() const { return request_id_; }
  const FigureCancelFlag& cancelled() const { return cancelled_; }

 private:
  friend class FigureRequestRegistry;
  FigureRequestGuard(FigureRequestRegistry& registry, std::string request_id,
                     FigureCancelFlag cancelled)
      : registry_(&registry),
        request_id_(std::move(request_id)),
        cancelled_(std::move(cancelled)) {}

  FigureRequestRegistry* registry_;
  std::string request_id_;
  FigureCancelFlag cancelled_;
};

// The registry must outlive every guard it hands out. Its lock is held only
// to purge, look up, insert and remove; every change leaves the map whole
// even when memory runs out, so the lock never becomes unusable.
class FigureRequestRegistry {
 public:
  explicit FigureRequestRegistry(std::shared_ptr<base::Clock> clock = nullptr,
                                 FigureRequestSettings settings = {});

  // Registers a running request of `user_id`. Fails with
  // "UNAUTHORIZED: Figure request belongs to another account" when another
  // user holds the id, "FIGURE_CANCELLED" when this user cancelled it first,
  // and "Figure request is already running" otherwise while it is registered.
  base::Result<FigureRequestGuard> start(std::string_view request_id, std::string_view user_id);

  // Sets the cancelled flag of the id's entry, or registers a cancelled,
  // not-running entry when the id has none. Fails only for another user's id.
  base::Result<void> cancel(std::string_view request_id, std::string_view user_id);

  // Removes the id's entry only while it still holds `cancelled` (compared by
  // identity). What a guard does when its request ends; true when removed.
  bool release(std::string_view request_id, const FigureCancelFlag& cancelled);

 private:
  // Drops the not-running entries that are old enough; the lock is held.
  void purge_locked(base::Clock::MonotonicTime now);

  const std::shared_ptr<base::Clock> clock_;
  const FigureRequestSettings settings_;
  std::mutex mutex_;
  std::map<std::string, FigureRequestEntry, std::less<>> entries_;  // guarded by `mutex_`
};

}  // namespace zelqa::figures
