/*
 * Keeps the questions that have begun and stops them all on demand. Entries are shared pointers,
 * so a job goes on using its own after the registry has let go of it. The registry mutex guards
 * the map, while each entry has its own small locks and atomic flags, so jobs and cancels meet on
 * the entry without holding the registry. Stopping everything sets the stop flag, empties the map,
 * cancels and waits outside the lock, and puts back what is still active.
 */
#include "knowledge/qa_registry.h"

#include <utility>

#include "knowledge/qa_checkpoints.h"
#include "knowledge/qa_client.h"

namespace zelqa::knowledge {

RunningQuery::RunningQuery(base::Clock::MonotonicTime started_at)
    : started(started_at), cancelled(std::make_shared<std::atomic<bool>>(false)) {}

// Locked because the job writes the path on its thread while qa_cancel_all may read it from
// another.
void RunningQuery::set_checkpoint(std::filesystem::path path) {
  std::lock_guard lock(checkpoint_mutex_);
  checkpoint_ = std::move(path);
}

std::optional<std::filesystem::path> RunningQuery::checkpoint() const {
  std::lock_guard lock(checkpoint_mutex_);
  return checkpoint_;
}

// The flag is tested under the lock that cancel_and_take_target holds while setting it. So either
// the target is stored first and the cancel gets it, or the cancel came first and false tells the
// caller that nobody will pick the target up.
bool RunningQuery::record_cloud_target(QaCloudTarget target) {
  std::lock_guard lock(cloud_target_mutex_);
  if (cancelled->load()) return false;
  cloud_target_ = std::move(target);
  return true;
}

std::optional<QaCloudTarget> RunningQuery::cancel_and_take_target() {
  std::lock_guard lock(cloud_target_mutex_);
  cancelled->store(true);
  // A copy: the target stays in place, so a repeated cancel gets it again.
  return cloud_target_;
}

std::optional<QaCloudTarget> RunningQuery::cloud_target() const {
  std::lock_guard lock(cloud_target_mutex_);
  return cloud_target_;
}

// Without a clock, the pointer is built on an empty owner and merely refers to the system clock,
// so it never tries to delete that singleton.
QaRequestRegistry::QaRequestRegistry(std::shared_ptr<base::Clock> clock, QaRegistrySettings settings)
    : clock_(clock ? std::move(clock)
                   : std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>(), &base::SystemClock::instance())),
      settings_(std::move(settings)) {}

std::shared_ptr<RunningQuery> QaRequestRegistry::find(std::string_view request_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  return it == entries_.end() ? nullptr : it->second;
}

bool QaRequestRegistry::remove_if_same(std::string_view request_id, const std::shared_ptr<RunningQuery>& entry) {
  std::shared_ptr<RunningQuery> removed;  // dropped after the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  // Compares the entry itself and not just the id, so a job cannot remove a newer question
  // registered under the same id.
  if (it == entries_.end() || it->second != entry) return false;
  removed = std::move(it->second);
  entries_.erase(it);
  return true;
}

std::size_t QaRequestRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

QaRequestRegistry& qa_request_registry() {
  // Made on first use and never destroyed, so that a cancel task or a job
  // still running at exit never meets a destroyed registry.
  static QaRequestRegistry* const registry = new QaRequestRegistry();
  return *registry;
}

base::Result<nlohmann::json> qa_begin(QaRequestRegistry& registry, std::string_view action,
                                      const nlohmann::json& body) {
  TRY_ASSIGN(std::string request_id, qa_request_id(body));
  std::vector<std::shared_ptr<RunningQuery>> pruned;  // dropped after the lock
  std::lock_guard lock(registry.mutex_);
  // qa_cancel_all sets this flag under the same lock, so no question can slip into the map after
  // it has been emptied.
  if (registry.stop_flag_.load()) return base::fail(std::string(kQaCancelledText));
  if (action != "begin") return base::fail(std::string(kQaUnsupportedActionText));
  const auto now = registry.clock_->monotonic_now();
  std::erase_if(registry.entries_, [&](auto& item) {
    const auto& entry = item.second;
    // Cut to whole seconds: 59.9 s counts as 59 and is still too young for a limit of 60 s.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - entry->started);
    if (age < registry.settings_.prune_after || !(entry->idle() || entry->settled())) return false;
    pruned.push_back(entry);
    return true;
  });
  // Pruning comes first, so old entries neither fill the limit nor block their id. A full registry
  // and a duplicate id get the same answer.
  if (registry.entries_.size() >= registry.settings_.max_entries || registry.entries_.contains(request_id)) {
    return base::fail(std::string(kQaTooManyText));
  }
  registry.entries_.emplace(std::move(request_id), std::make_shared<RunningQuery>(now));
  return nlohmann::json{{"ok", true}};
}

bool qa_any_running(const QaRequestRegistry& registry) {
  std::lock_guard lock(registry.mutex_);
  for (const auto& [id, entry] : registry.entries_) {
    if (!entry->ended.load()) return true;
  }
  return false;
}

bool qa_join_wait(QaCancelGroup& group, std::span<const std::shared_ptr<RunningQuery>> entries, base::Clock& clock,
                  std::chrono::milliseconds poll, base::Clock::MonotonicTime deadline) {
  // Cancels and jobs share one deadline; the jobs get only the time that the cancels leave over.
  if (!group.wait_until(clock, deadline)) return false;
  for (;;) {
    bool running = false;
    for (const auto& entry : entries) {
      // A question that was never submitted has no job to set `ended`, so waiting for it would
      // always run to the deadline.
      if (entry->submitted.load() && !entry->ended.load()) {
        running = true;
        break;
      }
    }
    if (!running) return true;
    const auto now = clock.monotonic_now();
    if (now >= deadline) return false;
    // The sleep is capped at the time left: with a poll of 50 ms and 20 ms to go it lasts 20 ms.
    static_cast<void>(clock.sleep_for(std::min<base::Clock::Duration>(poll, deadline - now)));
  }
}

bool qa_cancel_all(QaRequestRegistry& registry) {
  std::map<std::string, std::shared_ptr<RunningQuery>, std::less<>> taken;
  {
    std::lock_guard lock(registry.mutex_);
    registry.stop_flag_.store(true);
    // Swapped out whole so that the waiting below happens without the lock, and jobs can still use
    // the registry meanwhile.
    taken.swap(registry.entries_);
  }
  std::vector<std::shared_ptr<RunningQuery>> entries;
  entries.reserve(taken.size());
  const auto deadline = registry.clock_->monotonic_now() + registry.settings_.cancel_all_limit;
  {
    // Dropped at the end of this block: the cancels still running then are
    // abandoned.
    QaCancelGroup group;
    for (const auto& [id, entry] : taken) {
      entries.push_back(entry);
      if (auto target = entry->cancel_and_take_target()) group.start(std::move(*target), id, registry.settings_.cancel);
    }
    // The result is not needed, as the state of each entry is examined afterwards.
    static_cast<void>(
        qa_join_wait(group, entries, *registry.clock_, registry.settings_.join_poll, deadline));
  }
  for (const auto& entry : entries) {
    // A job that has not ended may still be writing its checkpoint, so its file is left alone.
    if (!entry->ended.load() || entry->saved.load()) continue;
    // The job ended without its final record on disk: the lines it wrote are
    // flushed through a handle of our own.
    if (auto path = entry->checkpoint(); path && qa_flush_checkpoint(*path)) entry->saved.store(true);
  }
  bool any_active = false;
  for (const auto& entry : entries) any_active = any_active || entry->active();
  if (!any_active) return true;
  std::vector<std::shared_ptr<RunningQuery>> dropped;  // dropped after the lock
  std::lock_guard lock(registry.mutex_);
  for (auto& [id, entry] : taken) {
    if (entry->active()) {
      // Put back under its id so that a later call can find and cancel it again. An entry that
      // stopped being active since the count above is dropped, yet the answer stays false.
      registry.entries_.emplace(id, entry);
    } else {
      dropped.push_back(std::move(entry));
    }
  }
  return false;
}

}  // namespace zelqa::knowledge
