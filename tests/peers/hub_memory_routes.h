// The test hub's user memory ("/api/memory/...": the memory of each account,
// its switch, the deletion of one record and the reset) and its answer-image
// route ("/api/figures/proxy?<query>": the images a test put there, each
// possibly slow, failing first, of another type, or without a length).
// Every answer depends on the requests before it; scripts (TestHub::script)
// bring other faults.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/test_hub.h"

namespace zelqa::peers {

inline constexpr std::string_view kHubImagePath = "/api/figures/proxy";

// One image that the image route serves for a query.
struct HubImage {
  std::string bytes;
  std::string content_type = "image/png";
  // Each answer waits this long first.
  std::chrono::milliseconds delay{0};
  // The first `failures` requests get `failure_status` (an empty body).
  int failures = 0;
  int failure_status = 500;
  // Sent chunked, without a length.
  bool chunked = false;
};

// The memory of one account as the cloud keeps it.
struct HubMemory {
  bool enabled = true;
  nlohmann::json memories = nlohmann::json::array();
  nlohmann::json profile = nullptr;
};

// The state of the two services, kept by the hub and used under its lock
// (TestHub::with_memory_service).
class HubMemoryService {
 public:
  // The hub's own answer, or nothing when the path is neither service's.
  // `user_id` is the account of a live bearer token.
  std::optional<HubReply> answer(const HubRequest& request, const std::optional<std::string>& user_id);

  // The memory of the account `user_id` (an empty one until set).
  HubMemory& memory(const std::string& user_id) { return memories_[user_id]; }

  // Serves `image` at "/api/figures/proxy?<query>".
  void add_image(const std::string& query, HubImage image) { images_[query] = std::move(image); }
  // The steady-clock times at which image requests arrived, oldest first.
  const std::vector<std::chrono::steady_clock::time_point>& image_arrivals() const { return arrivals_; }

 private:
  std::optional<HubReply> image_answer(const HubRequest& request, bool signed_in);
  std::optional<HubReply> memory_answer(const HubRequest& request, const std::string& user_id);

  std::map<std::string, HubMemory> memories_;
  std::map<std::string, HubImage> images_;
  std::map<std::string, int> image_requests_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

}  // namespace zelqa::peers
