// Stopping a cloud question on the hub: the cancel request
// (POST "/api/qa/cancel/<request id>", retried while the hub answers 404),
// the cancel task that runs it in the background, and the "cancel" action of
// `cloud_qa`, which stops the question locally first so that the local stop
// never depends on the hub.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kQaCancelUndeliveredText = "取消请求未能送达云端";
inline constexpr std::string_view kQaCancelUnconfirmedText = "云端取消状态暂时无法确认";

// Where a question was sent: what a cloud cancel needs.
struct QaCloudTarget {
  std::string hub;    // the hub address as the question used it
  std::string token;  // the access token it was sent with
  friend bool operator==(const QaCloudTarget&, const QaCloudTarget&) = default;
};

struct QaCancelSettings {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds total_timeout{8000};
  // The wait after the n-th 404 (counted from 0) is this shifted left by n.
  std::chrono::milliseconds retry_base{250};
  int attempts = 4;
  std::shared_ptr<base::Clock> clock;  // the system clock when absent
};

// Sends the cloud cancel of `request_id` (canonical form) to the hub with the
// token. The hub's reply object (or non-object value) when it took it;
// {"ok": true, "cloud_cancelled": false} after 404 to every attempt;
// "取消请求未能送达云端" when it cannot be sent or answered,
// "云端取消状态暂时无法确认" for a body that is not JSON, the address check's
// text, or the text `qa_server_error` gives. `stop` gives the request up.
base::Result<nlohmann::json> qa_cancel_request(const QaCloudTarget& target, std::string_view request_id,
                                               const QaCancelSettings& settings = {}, std::stop_token stop = {});

// Cancel tasks whose ends are awaited together (`qa_cancel_all`, the
// sign-out). Each task owns copies of what it sends. Dropping the group
// abandons the tasks still running: they are asked to stop and end on their
// own, their outcomes dropped.
class QaCancelGroup {
 public:
  QaCancelGroup() = default;
  QaCancelGroup(const QaCancelGroup&) = delete;
  QaCancelGroup& operator=(const QaCancelGroup&) = delete;
  ~QaCancelGroup();

  void start(QaCloudTarget target, std::string request_id, const QaCancelSettings& settings = {});
  std::size_t size() const { return tasks_.size(); }
  // Waits until every task has finished or `deadline` (on `clock`) has
  // come; true when all finished.
  bool wait_until(base::Clock& clock, base::Clock::MonotonicTime deadline);

 private:
  struct Task {
    std::stop_source stop;
    std::future<void> done;
  };
  std::vector<Task> tasks_;
};

// Starts a cancel task that nobody waits for; its outcome is dropped.
void qa_start_cancel_task(QaCloudTarget target, std::string request_id, QaCancelSettings settings = {});

class QaRequestRegistry;

// The "cancel" action: sets the question's `cancelled`, sends the cloud
// cancel when the question had reached the hub, and removes the entry.
// {"ok": true} when the id is not registered or the question was not sent;
// else the outcome of `qa_cancel_request`. "请求标识无效" for a bad id.
base::Result<nlohmann::json> qa_cancel_action(QaRequestRegistry& registry, const nlohmann::json& body,
                                              const QaCancelSettings& settings = {});

}  // namespace zelqa::knowledge
