// Research generation: the register of running generations (one per request
// id), their cancellation, and the generation itself, which asks the company
// model through the bridge for an `Analysis` of the topic and the evidence,
// reports its progress as "research-progress" events and saves nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "research/research_plans.h"

namespace zelqa::research {

inline constexpr std::string_view kUpdatesBusyText = "RESEARCH_BUSY: 研究更新正忙，请稍后重试";
inline constexpr std::string_view kUpdateRunningText = "RESEARCH_BUSY: 该更新已提交";
inline constexpr std::string_view kCancelledText = "RESEARCH_CANCELLED: 已停止更新";
inline constexpr std::string_view kCancelLogText = "RESEARCH_BUSY: 停止操作已提交，日志记录未完成";
inline constexpr std::string_view kClientText = "RESEARCH_MODEL: 模型连接失败，请重试";
inline constexpr std::string_view kConnectionText = "RESEARCH_CONNECTION: 无法连接模型服务，请重新打开软件后重试";
inline constexpr std::string_view kIdleTimeoutText =
    "RESEARCH_IDLE_TIMEOUT: 模型服务长时间未返回新内容，原有内容已保留，请重试";

inline constexpr std::size_t kMaxResearchUpdates = 32;

// One entry of the register: shared by the map and the running generation.
struct ResearchUpdate {
  base::Clock::MonotonicTime created;
  std::atomic<bool> cancelled{false};
};

class ResearchUpdates;

// Held by a running generation; dropping it removes the map's entry when
// the entry is still this very update.
class ResearchRegistration {
 public:
  ResearchRegistration(ResearchRegistration&& other) noexcept;
  ResearchRegistration(const ResearchRegistration&) = delete;
  ResearchRegistration& operator=(const ResearchRegistration&) = delete;
  ResearchRegistration& operator=(ResearchRegistration&&) = delete;
  ~ResearchRegistration();

  const std::string& request_id() const { return request_id_; }
  const ResearchUpdate& update() const { return *update_; }

 private:
  friend class ResearchUpdates;
  ResearchRegistration(ResearchUpdates& updates, std::string request_id, std::shared_ptr<ResearchUpdate> update)
      : updates_(&updates), request_id_(std::move(request_id)), update_(std::move(update)) {}

  ResearchUpdates* updates_;
  std::string request_id_;
  std::shared_ptr<ResearchUpdate> update_;
};

// The register `research_updates`: at most 32 entries by normalised request
// id. Its lock is held only for the map work, and every change leaves the map
// whole even when memory runs out, so the lock never becomes unusable. It
// must outlive every registration it hands out.
class ResearchUpdates {
 public:
  explicit ResearchUpdates(std::shared_ptr<base::Clock> clock = nullptr);

  // A new running entry; "RESEARCH_CANCELLED: 已停止更新" when the id was
  // cancelled first, "RESEARCH_BUSY: 该更新已提交" while it runs, and
  // "RESEARCH_BUSY: 研究更新正忙，请稍后重试" when the register is full.
  base::Result<ResearchRegistration> register_update(const std::string& request_id);
  // Marks the running entry cancelled, or records the cancel for a later
  // "generate" while the register has room.
  void cancel(const std::string& request_id);

 private:
  friend class ResearchRegistration;
  void release(const std::string& request_id, const std::shared_ptr<ResearchUpdate>& update);
  // Drops the entries that no generation holds and that are 600 s old.
  void drop_idle_locked();

  std::shared_ptr<base::Clock> clock_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ResearchUpdate>, std::less<>> entries_;
};

struct ResearchGenerateSettings {
  std::chrono::milliseconds connect_timeout{12000};
  // From sending the request until the answer's head.
  std::chrono::milliseconds head_timeout{1'800'000};
  // Each wait for the next piece of the answer's body.
  std::chrono::milliseconds piece_timeout{600'000};
  // The least time between two "generating" events.
  std::chrono::milliseconds progress_gap{200};
  // How often a waiting generation looks at its cancelled flag.
  std::chrono::milliseconds cancel_poll{50};
};

// The company-model bridge's loopback address and bearer token.
struct ModelBridge {
  std::string url;
  std::string token;
};

struct ResearchGenerateServices {
  ResearchAccount account;
  // Starts the bridge for the signed-in account when needed (it runs the
  // access check itself); its error texts pass on unchanged.
  std::function<base::Result<ModelBridge>()> bridge;
  // The front-end event "event" with this payload; its outcome is ignored.
  std::function<void(const nlohmann::json&)> emit_event;
  // Runs a blocking step apart from the generation, so that a cancel is seen
  // while it runs; false when it could not be started. Empty: a thread of
  // this module's own pool.
  std::function<bool(std::move_only_function<void()>)> run_blocking;
  ResearchGenerateSettings settings;
};

// The "research-progress" event of a generation.
void emit_research_progress(const ResearchGenerateServices& services, std::string_view request_id,
                            std::string_view phase, std::uint64_t received_chars);

// The generation of a registered request: the new `Analysis` as JSON.
base::Result<nlohmann::json> generate_research(const ResearchGenerateServices& services, std::string_view project,
                                               const nlohmann::json& body, const ResearchRegistration& registration);

// "cancel": marks or records the cancel, then writes the access log line.
base::Result<nlohmann::json> cancel_research(const ResearchGenerateServices& services, ResearchUpdates& updates,
                                             const std::string& request_id);

}  // namespace zelqa::research
