#include "knowledge/qa_registry.h"

namespace zelqa::knowledge {

RunningQuery::RunningQuery(base::Clock::MonotonicTime started_at)
    : started(started_at), cancelled(std::make_shared<std::atomic<bool>>(false)) {}
void RunningQuery::set_checkpoint(std::filesystem::path path) {
  std::lock_guard lock(checkpoint_mutex_);
  checkpoint_ = std::move(path);
}
std::optional<std::filesystem::path> RunningQuery::checkpoint() const {
  std::lock_guard lock(checkpoint_mutex_);
  return checkpoint_;
}
bool RunningQuery::record_cloud_target(QaCloudTarget target) {
  std::lock_guard lock(cloud_target_mutex_);
  if (cancelled->load()) return false;
  cloud_target_ = std::move(target);
  return true;
}
std::optional<QaCloudTarget> RunningQuery::cancel_and_take_target() {
  std::lock_guard lock(cloud_target_mutex_);
  cancelled->store(true);
  return cloud_target_;
}
std::optional<QaCloudTarget> RunningQuery::cloud_target() const {
  std::lock_guard lock(cloud_target_mutex_);
  return cloud_target_;
}

QaRequestRegistry::QaRequestRegistry(std::shared_ptr<base::Clock> clock, QaRegistrySettings settings)
    : clock_(clock ? std::move(clock)
                   : std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>(), &base::SystemClock::instance())),
      settings_(std::move(settings)) {}
std::shared_ptr<RunningQuery> QaRequestRegistry::find(std::string_view) const { return nullptr; }
bool QaRequestRegistry::remove_if_same(std::string_view, const std::shared_ptr<RunningQuery>&) { return false; }
std::size_t QaRequestRegistry::size() const { return 0; }
QaRequestRegistry& qa_request_registry() {
  static QaRequestRegistry registry;
  return registry;
}
base::Result<nlohmann::json> qa_begin(QaRequestRegistry&, std::string_view, const nlohmann::json&) {
  return base::fail(std::string(kQaRequestStateText));
}
bool qa_any_running(const QaRequestRegistry&) { return false; }
bool qa_join_wait(QaCancelGroup&, std::span<const std::shared_ptr<RunningQuery>>, base::Clock&,
                  std::chrono::milliseconds, base::Clock::MonotonicTime) {
  return true;
}
bool qa_cancel_all(QaRequestRegistry& registry) {
  registry.stop_flag_.store(true);
  return true;
}

}  // namespace zelqa::knowledge
