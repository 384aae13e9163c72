/*
 * Serves the test hub's answer images, looked up by query string, and a memory entry for each
 * account, all from maps held in the service object. answer() drops the query to choose the route
 * and returns nothing for a path of neither kind, so the caller can try elsewhere. The image and
 * memory helpers change the state they read, by counting requests or editing the account's entry,
 * so the order of requests decides the replies.
 */
#include "peers/hub_memory_routes.h"

#include <algorithm>
#include <utility>

namespace zelqa::peers {
namespace {

using nlohmann::json;

constexpr std::string_view kMemoryPrefix = "/api/memory/";

HubReply refusal(int status, std::string_view error) {
  return HubReply::json(status, json{{"ok", false}, {"error", error}});
}

}  // namespace

std::optional<HubReply> HubMemoryService::answer(const HubRequest& request,
                                                 const std::optional<std::string>& user_id) {
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  // The sign-in state is passed on instead of being checked here, so that a refused image request
  // is still recorded as an arrival.
  if (path == kHubImagePath) return image_answer(request, user_id.has_value());
  if (!path.starts_with(kMemoryPrefix)) return std::nullopt;
  if (!user_id) return refusal(401, "unauthorized");
  return memory_answer(request, *user_id);
}

std::optional<HubReply> HubMemoryService::image_answer(const HubRequest& request, bool signed_in) {
  arrivals_.push_back(std::chrono::steady_clock::now());
  if (request.method != "GET") return refusal(405, "method not allowed");
  if (!signed_in) return refusal(401, "unauthorized");
  const std::size_t question = request.target.find('?');
  // The raw text after the first '?' is the key, so "a=1&b=2" and "b=2&a=1" are different images.
  const std::string query = question == std::string::npos ? std::string() : request.target.substr(question + 1);
  const auto found = images_.find(query);
  if (found == images_.end()) return refusal(404, "no such image");
  const HubImage& image = found->second;
  HubReply reply;
  reply.delay = image.delay;
  // The count starts at 0 and is compared before it grows: with failures = 2, the requests see 0
  // and 1 and fail, and the third sees 2 and gets the image. Replacing an image does not restart
  // its count.
  if (image_requests_[query]++ < image.failures) {
    reply.status = image.failure_status;
    reply.content_type = "text/plain";
    return reply;
  }
  reply.content_type = image.content_type;
  if (image.chunked) {
    reply.events = {image.bytes};
  } else {
    reply.body = image.bytes;
  }
  return reply;
}

std::optional<HubReply> HubMemoryService::memory_answer(const HubRequest& request, const std::string& user_id) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  // The first request of an unknown account creates its entry with the defaults.
  HubMemory& memory = memories_[user_id];
  if (path == "/api/memory/me" && request.method == "GET") {
    return HubReply::json(200, json{{"ok", true},
                                    {"enabled", memory.enabled},
                                    {"memories", memory.memories},
                                    {"profile", memory.profile}});
  }
  if (path == "/api/memory/settings" && request.method == "GET") {
    return HubReply::json(200, json{{"ok", true}, {"enabled", memory.enabled}});
  }
  if (path == "/api/memory/settings" && request.method == "PATCH") {
    const json body = request.json();
    // Exactly one member is allowed, so an extra key is refused too. The contains test must come
    // before the indexing, because a const json may not be indexed by a missing key.
    if (!body.is_object() || body.size() != 1 || !body.contains("enabled") || !body["enabled"].is_boolean()) {
      return refusal(400, "enabled must be a boolean");
    }
    memory.enabled = body["enabled"].get<bool>();
    return HubReply::json(200, json{{"ok", true}, {"enabled", memory.enabled}});
  }
  if (path == "/api/memory/reset" && request.method == "POST") {
    memory.memories = json::array();
    // A null profile stays null, as indexing it would turn it into an object.
    if (memory.profile.is_object()) {
      for (const char* list : {"topics", "preferences", "habits"}) memory.profile[list] = json::array();
    }
    return HubReply::json(200, json{{"ok", true}, {"enabled", memory.enabled}});
  }
  if (request.method == "DELETE") {
    const std::string id = path.substr(kMemoryPrefix.size());
    auto& records = memory.memories;
    const auto found = std::find_if(records.begin(), records.end(), [&](const json& record) {
      // Ids are compared as JSON text, so the number 7 matches "/api/memory/7".
      return record.is_object() && record.contains("id") && record["id"].dump() == id;
    });
    if (found == records.end()) return refusal(404, "no such memory");
    records.erase(found);
    return HubReply::json(200, json{{"ok", true}});
  }
  return refusal(404, "not found");
}

}  // namespace zelqa::peers
