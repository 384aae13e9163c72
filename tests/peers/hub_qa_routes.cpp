/*
 * Answers the question-answering paths from the request and the sessions held in memory.
 * HubQaService::answer decides first whether the path belongs to the service, then whether the
 * caller may use it, and after that picks the session or question branch. Sessions live in a map
 * by id beside a vector that keeps their order of creation, and both must change together. The
 * plain and the streamed question share one answer text and one source list, so both forms can be
 * compared. The stream is built in layers: events by name and payload, then event text, then a
 * reply of chunks.
 */
#include "peers/hub_qa_routes.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/uuid.h"

namespace zelqa::peers {
namespace {

using json = nlohmann::json;

// Without a '?' find gives npos and substr keeps the whole target; "/api/sessions?x=1" becomes
// "/api/sessions".
std::string path_only(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// A body that is no object, a missing key and a value that is no text all give "", so callers test
// for emptiness alone.
std::string text_of(const json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

HubReply not_found() { return qa_error_reply(404, "NOT_FOUND", false); }

// The answer in pieces of 4 bytes' worth of whole characters.
std::vector<std::string> answer_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    // The cut moves forward past UTF-8 continuation bytes (10xxxxxx). For "答：hi" the first cut at
    // byte 4 falls inside "：" and moves to 6, so the pieces are "答：" and "hi".
    std::size_t end = std::min(text.size(), start + 4);
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

}  // namespace

std::string qa_answer_text(std::string_view question) { return "答：" + std::string(question); }

json qa_sources() {
  // json::array keeps the outer list an array; the inner lists of key and value pairs become
  // objects.
  return json::array({{{"id", "s1"}, {"title", "First source"}, {"doi", "10.1000/one"}, {"pmid", "1"},
                       {"url", "https://example.org/one"}, {"snippet", "one"}},
                      {{"id", "s2"}, {"title", "Second source"}, {"doi", "10.1000/two"}, {"pmid", "2"},
                       {"url", "https://example.org/two"}, {"snippet", "two"}}});
}

// Data "a\nb" gives two "data: " lines, and empty data still gives one. A line feed at the end of
// the data adds an empty "data: " line.
std::string sse_event(std::string_view name, std::string_view data) {
  std::string out = fmt::format("event: {}\n", name);
  std::size_t start = 0;
  for (;;) {
    const auto end = data.find('\n', start);
    out += fmt::format("data: {}\n", data.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out + "\n";
}

// Adds no framing of its own: the chunks must already hold their event lines and blank lines, or
// leave them out on purpose.
HubReply qa_raw_stream_reply(std::vector<std::string> chunks) {
  HubReply reply;
  reply.status = 200;
  reply.content_type = "text/event-stream";
  reply.events = std::move(chunks);
  return reply;
}

HubReply qa_stream_reply(const std::vector<std::pair<std::string, json>>& events) {
  std::vector<std::string> chunks;
  // dump() without an indent escapes line feeds inside texts, so a payload fills exactly one
  // "data: " line.
  for (const auto& [name, payload] : events) chunks.push_back(sse_event(name, payload.dump()));
  return qa_raw_stream_reply(std::move(chunks));
}

std::vector<std::pair<std::string, json>> qa_stream_events(std::string_view question) {
  std::vector<std::pair<std::string, json>> events;
  events.emplace_back("progress", json{{"stage", "search"}, {"phase", "start"}, {"details", "searching"}});
  events.emplace_back("evidence", json{{"items", qa_sources()}});
  const std::string answer = qa_answer_text(question);
  // The pieces joined in order equal the "answer" of the complete event that follows.
  for (auto& piece : answer_pieces(answer)) events.emplace_back("answer_delta", json{{"content", piece}});
  events.emplace_back("complete", json{{"answer", answer}, {"sources", qa_sources()}});
  events.emplace_back("suggested_next", json{{"prompts", json::array({"more on " + std::string(question)})}});
  return events;
}

// Without a value for `retryable` the key is left out, which a caller can tell apart from false.
HubReply qa_error_reply(int status, std::string_view code, std::optional<bool> retryable) {
  json error{{"code", code}};
  if (retryable) error["retryable"] = *retryable;
  return HubReply::json(status, json{{"ok", false}, {"error", error}});
}

std::string unreachable_hub_address() {
  // A port just bound and given up: nothing listens there until another
  // program happens to take it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to choose a free one, which getsockname reads back after the
  // bind.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Stays in the address when the socket, the bind or getsockname fails.
  int port = 9;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return fmt::format("http://127.0.0.1:{}", port);
}

std::optional<HubReply> HubQaService::answer(const HubRequest& request, bool allowed, bool qa) {
  const std::string path = path_only(request.target);
  const bool sessions = path == kHubQaSessionsPath || path.starts_with(std::string(kHubQaSessionsPath) + "/");
  // Comes before the account checks, so a path of another service gets nothing here rather than a
  // 401.
  if (!sessions && !path.starts_with("/api/qa/")) return std::nullopt;
  if (!allowed) return qa_error_reply(401, "UNAUTHORIZED");
  if (!qa) return qa_error_reply(403, "FORBIDDEN", false);
  const std::string& method = request.method;
  const json body = request.json();

  if (path == kHubQaSessionsPath) {
    if (method == "GET") {
      json list = json::array();
      // The map sorts by id, so the list follows order_ instead; at() relies on both holding the
      // same ids.
      for (const auto& id : order_) list.push_back({{"id", id}, {"title", sessions_.at(id).title}});
      return HubReply::json(200, json{{"ok", true}, {"sessions", list}});
    }
    if (method == "POST") {
      Session session{base::new_uuid_text(), text_of(body, "title")};
      order_.push_back(session.id);
      // Built before the session is moved into the map, which would leave its texts unspecified.
      json answer{{"ok", true}, {"session", {{"id", session.id}, {"title", session.title}}}};
      sessions_[session.id] = std::move(session);
      return HubReply::json(200, answer);
    }
    return not_found();
  }
  if (sessions) {
    // The "/" after the prefix is certain here, since the bare path was handled above.
    // "/api/sessions/ab/messages" gives "ab/messages", then the id "ab".
    std::string rest = path.substr(kHubQaSessionsPath.size() + 1);
    const bool messages = rest.ends_with("/messages");
    if (messages) rest.resize(rest.size() - std::string_view("/messages").size());
    auto it = sessions_.find(rest);
    // An unknown id is a 404 whatever the method.
    if (it == sessions_.end()) return not_found();
    Session& session = it->second;
    if (messages && method == "POST") {
      // The check with contains is needed because [] on a const object requires the key to exist.
      json message{{"id", base::new_uuid_text()}, {"role", text_of(body, "role")}, {"text", text_of(body, "text")},
                   {"blocks", body.is_object() && body.contains("blocks") ? body["blocks"] : json::array()}};
      session.messages.push_back(message);
      return HubReply::json(200, json{{"ok", true}, {"message", message}});
    }
    if (!messages && method == "GET") {
      return HubReply::json(200, json{{"ok", true},
                                      {"session", {{"id", session.id}, {"title", session.title},
                                                   {"messages", session.messages}}}});
    }
    if (!messages && method == "DELETE") {
      // Ends the life of `session` too; `rest` is a string of its own and still names the id for
      // order_.
      sessions_.erase(it);
      std::erase(order_, rest);
      return HubReply::json(200, json{{"ok", true}});
    }
    return not_found();
  }
  if (method != "POST") return not_found();
  if (path == "/api/qa/chat" || path == "/api/qa/search") {
    const std::string question = text_of(body, "question");
    // A missing question, one that is no text and an empty one are refused alike.
    if (question.empty()) return qa_error_reply(422, "INVALID_REQUEST", false);
    return HubReply::json(200, json{{"ok", true}, {"answer", qa_answer_text(question)}, {"sources", qa_sources()}});
  }
  if (path == kHubQaStreamPath) {
    const std::string question = text_of(body, "question");
    if (question.empty()) return qa_error_reply(422, "INVALID_REQUEST", false);
    return qa_stream_reply(qa_stream_events(question));
  }
  // No running request is looked up: any id is confirmed, so "/api/qa/cancel/r7" answers with the
  // request_id "r7".
  if (path.starts_with(kHubQaCancelPrefix)) {
    return HubReply::json(200, json{{"ok", true}, {"cancelled", true},
                                    {"request_id", path.substr(kHubQaCancelPrefix.size())}});
  }
  return not_found();
}

}  // namespace zelqa::peers
