// The HTTP client of the figure editor's model edits: one per task, serving
// each of its requests to the company-model bridge with no proxy, no
// redirects, the task's time-outs, and a cancel flag looked at on every wake-up
// of a pending request, so that a cancel ends the exchange within one poll
// interval even while the model is still working.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::figures {

// The cancelled flag of one model request: set by the figure actions' cancel,
// read by the task, shared by both for as long as either holds it.
using FigureCancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kFigureCancelledText = "FIGURE_CANCELLED";

// The time limits of one task's requests.
struct FigureClientSettings {
  // Connecting alone; zero leaves only the whole-request time-out.
  std::chrono::milliseconds connect_timeout{0};
  // Each request, from sending until its body has been read.
  std::chrono::milliseconds request_timeout{240000};
  // How often a pending request wakes to look at the cancel flag.
  std::chrono::milliseconds cancel_poll{50};
};

// How one exchange with the bridge ended, for the task to name in its own words.
enum class FigureExchangeFailure {
  cancelled,  // the flag was set while the request was pending
  no_head,    // not sent, or no answer head (a time-out before it included)
  status,     // an answer head with a status outside 200-299; the body is not read
  body,       // the body broke off or timed out, or is not JSON
};

class FigureModelClient {
 public:
  // Fails when this process cannot send HTTP requests at all.
  static base::Result<FigureModelClient> create(const FigureClientSettings& settings);

  // One GET (no body) or POST (a JSON body) to `url` with the bridge's bearer
  // token; the answer's body parsed as JSON. Blocks the calling thread.
  std::expected<nlohmann::json, FigureExchangeFailure> exchange(
      std::string_view method, const std::string& url, const std::string& token,
      const std::string* json_body, const std::atomic<bool>& cancelled) const;

  const FigureClientSettings& settings() const { return settings_; }

 private:
  explicit FigureModelClient(FigureClientSettings settings) : settings_(settings) {}
  FigureClientSettings settings_;
};

}  // namespace zelqa::figures
