#include "knowledge/qa_cancel.h"

#include <atomic>
#include <thread>
#include <utility>

#include "account/hub_address.h"
#include "base/json_strict.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_registry.h"
#include "net/http_client.h"

namespace zelqa::knowledge {
namespace {

auto undelivered() { return base::fail(std::string(kQaCancelUndeliveredText)); }

base::Clock& clock_of(const QaCancelSettings& settings) {
  return settings.clock ? *settings.clock : base::SystemClock::instance();
}

// Runs `work` on a thread of its own that nobody joins; false when no thread
// could be started (the work is dropped).
bool run_detached(std::move_only_function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

base::Result<nlohmann::json> qa_cancel_request(const QaCloudTarget& target, std::string_view request_id,
                                               const QaCancelSettings& settings, std::stop_token stop) {
  if (!net::http_transport_ready()) return undelivered();
  TRY_ASSIGN(const std::string hub, account::validate_service_address(target.hub));
  // The HTTP client reads a flag; the stop token sets it.
  std::atomic<bool> stopped{false};
  std::stop_callback on_stop(stop, [&stopped] { stopped.store(true); });

  net::HttpRequest request;
  request.method = "POST";
  request.url = hub + "/api/qa/cancel/" + std::string(request_id);
  request.headers = {{"Authorization", "Bearer " + target.token}};
  request.connect_timeout = settings.connect_timeout;
  request.total_timeout = settings.total_timeout;
  request.use_proxy = false;
  request.follow_redirects = false;
  request.stop = &stopped;
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    auto answer = net::http_send(request);
    if (!answer) {
      // A head that arrived whole with a body that broke off is an answer
      // that cannot be read; anything earlier never reached the hub.
      if (answer.error().head_received && answer.error().kind != net::HttpErrorKind::stopped) {
        return base::fail(std::string(kQaCancelUnconfirmedText));
      }
      return undelivered();
    }
    if (answer->status == 404) {
      if (attempt + 1 >= settings.attempts) return nlohmann::json{{"ok", true}, {"cloud_cancelled", false}};
      if (!clock_of(settings).sleep_for(settings.retry_base * (1 << attempt), stop)) return undelivered();
      continue;
    }
    auto reply = base::parse_json_strict(answer->body, {}, base::RepeatedKeys::Last);
    if (!reply) return base::fail(std::string(kQaCancelUnconfirmedText));
    return qa_server_error(answer->status, *reply);
  }
  return undelivered();
}

QaCancelGroup::~QaCancelGroup() {
  for (auto& task : tasks_) task.stop.request_stop();
}

void QaCancelGroup::start(QaCloudTarget target, std::string request_id, const QaCancelSettings& settings) {
  Task task;
  std::promise<void> done;
  task.done = done.get_future();
  const bool started =
      run_detached([target = std::move(target), request_id = std::move(request_id), settings,
                    stop = task.stop.get_token(), done = std::move(done)]() mutable {
        static_cast<void>(qa_cancel_request(target, request_id, settings, stop));
        done.set_value();
      });
  // A task that could not start counts as finished: its outcome was to be
  // dropped anyway.
  if (!started) return;
  tasks_.push_back(std::move(task));
}

bool QaCancelGroup::wait_until(base::Clock& clock, base::Clock::MonotonicTime deadline) {
  for (auto& task : tasks_) {
    const auto now = clock.monotonic_now();
    const auto left = deadline > now ? deadline - now : base::Clock::Duration::zero();
    if (task.done.wait_for(left) != std::future_status::ready) return false;
  }
  return true;
}

void qa_start_cancel_task(QaCloudTarget target, std::string request_id, QaCancelSettings settings) {
  static_cast<void>(run_detached([target = std::move(target), request_id = std::move(request_id),
                                  settings = std::move(settings)] {
    static_cast<void>(qa_cancel_request(target, request_id, settings));
  }));
}

base::Result<nlohmann::json> qa_cancel_action(QaRequestRegistry& registry, const nlohmann::json& body,
                                              const QaCancelSettings& settings) {
  TRY_ASSIGN(const std::string request_id, qa_request_id(body));
  const auto entry = registry.find(request_id);
  if (!entry) return nlohmann::json{{"ok", true}};
  // The local stop comes first and does not wait for the hub.
  const auto target = entry->cancel_and_take_target();
  base::Result<nlohmann::json> answer = nlohmann::json{{"ok", true}};
  if (target) answer = qa_cancel_request(*target, request_id, settings);
  static_cast<void>(registry.remove_if_same(request_id, entry));
  return answer;
}

}  // namespace zelqa::knowledge
