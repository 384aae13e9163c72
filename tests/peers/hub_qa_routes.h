// The test hub's question-answering service: sessions and their messages
// ("/api/sessions"), the questions "/api/qa/chat" and "/api/qa/search", the
// streamed question "/api/qa/chat/stream" as a real text/event-stream, and
// the cancel "/api/qa/cancel/<request id>". Every answer depends on the
// request and the sessions made before it, so a test can say beforehand what
// a caller must receive; scripts (TestHub::script) bring the faults: the
// helpers below build the replies of a broken or unusual service.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "peers/test_hub.h"

namespace zelqa::peers {

inline constexpr std::string_view kHubQaSessionsPath = "/api/sessions";
inline constexpr std::string_view kHubQaStreamPath = "/api/qa/chat/stream";
inline constexpr std::string_view kHubQaCancelPrefix = "/api/qa/cancel/";

// The answer text the service gives a question.
std::string qa_answer_text(std::string_view question);
// The sources the service cites for every question.
nlohmann::json qa_sources();

// One server-sent event: "event: <name>", one "data: " line per line of
// `data`, and the blank line.
std::string sse_event(std::string_view name, std::string_view data);
// A streamed answer of these events (name, payload) as one text/event-stream.
HubReply qa_stream_reply(const std::vector<std::pair<std::string, nlohmann::json>>& events);
// A streamed answer of these raw texts, each sent as it stands.
HubReply qa_raw_stream_reply(std::vector<std::string> chunks);
// The service's events for `question`: progress, evidence, the answer in
// pieces, complete and suggested_next.
std::vector<std::pair<std::string, nlohmann::json>> qa_stream_events(std::string_view question);

// A service error reply {"ok": false, "error": {"code", "retryable"?}}.
HubReply qa_error_reply(int status, std::string_view code, std::optional<bool> retryable = std::nullopt);

// The address of a port on 127.0.0.1 where nothing listens.
std::string unreachable_hub_address();

// The service's state, kept by the hub and used under its lock.
class HubQaService {
 public:
  // The hub's own answer to a question-answering request, or nothing when the
  // path is none of the service's. `allowed` tells whether the bearer token
  // belongs to a live account, `qa` whether that account may ask (admin or
  // holding "qa").
  std::optional<HubReply> answer(const HubRequest& request, bool allowed, bool qa);

 private:
  struct Session {
    std::string id;
    std::string title;
    nlohmann::json messages = nlohmann::json::array();
  };
  std::map<std::string, Session> sessions_;
  std::vector<std::string> order_;
};

}  // namespace zelqa::peers
