/*
 * Sends one question to the hub and turns its reply, plain or streamed, into a single result.
 * `qa_chat_stream` prepares the request and records the target in the registry entry, then either
 * passes the finished exchange to `read_plain` or lets a `StreamReading` consume the body while
 * the exchange runs. There `on_piece` turns bytes into events and `handle` acts on them; storing
 * an outcome and returning false stops the transfer. `conclude` runs after the exchange and gives
 * a stored outcome precedence over what the exchange itself reports. The account's references are
 * compared again before a batch of events is handled and before the final answer is returned.
 */
#include "knowledge/qa_stream.h"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "account/hub_address.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "knowledge/qa_event_reader.h"
#include "net/http_client.h"

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

auto error_of(std::string_view text) { return base::fail(std::string(text)); }

// A blocking account step: its own outcome, or "登录状态不可用" when the step
// itself could not run.
template <class F>
auto account_step(F&& step) -> decltype(step()) {
  // Exceptions from the account code are turned into an ordinary failure here, so callers have
  // only a result to look at.
  try {
    return step();
  } catch (const std::exception&) {
    return base::fail(std::string(kQaSignInUnavailableText));
  }
}

// Counts UTF-8 characters by skipping continuation bytes (binary 10xxxxxx). "é" is 0xC3 0xA9: 0xC3
// is counted, 0xA9 & 0xC0 is 0x80 and is not, so the count is 1.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The state of one streamed reply, shared by the body's pieces.
class StreamReading {
 public:
  StreamReading(const QaStreamCall& call, std::size_t refusal_cap) : call_(call), refusal_cap_(refusal_cap) {}

  // One piece of the body; false stops the exchange (the outcome is set,
  // unless a refusal's body outgrew its cap).
  bool on_piece(const net::HttpResponse& head, std::string_view piece) {
    if (head.status < 200 || head.status > 299) {
      // A refusal is read whole once it has ended.
      if (refusal_.size() + piece.size() > refusal_cap_) return false;
      refusal_.append(piece);
      return true;
    }
    // The type is judged once, on the first piece of a 2xx reply. A missing header becomes empty
    // text, which is no event stream, so it ends the call too.
    if (!head_checked_) {
      head_checked_ = true;
      if (!qa_is_event_stream(head.header("Content-Type").value_or(""))) {
        return end(error_of(kQaStreamInvalidText));
      }
    }
    if (call_.entry.cancelled->load()) return end(error_of(kQaCancelledText));
    auto events = qa_parse_event(reader_, piece);
    if (!events) return end(std::unexpected(std::move(events).error()));
    // One account check covers the whole batch and comes before `handle`, so a login change found
    // here keeps these events out of both the checkpoint and the page. Pieces that complete no
    // event skip the check.
    if (!events->empty()) {
      if (auto same = qa_login_state(call_.account, call_.expected); !same) {
        return end(std::unexpected(std::move(same).error()));
      }
      for (auto& event : *events) {
        if (!handle(std::move(event))) return false;
      }
    }
    // Once the reader has stopped and the answer is there, the hold need not run out. Without an
    // answer the exchange goes on to its own end and `conclude` decides.
    if (reader_.stopped() && final_payload_) return end(finish());
    return true;
  }

  // Asked while the exchange waits: the hold after "complete" has run out.
  bool hold_passed() const {
    // The maximum time point means that no "complete" has been accepted yet, so this stays false
    // until `handle` stores a deadline. With a hold of 5 s and "complete" at second 10, it turns
    // true at second 15.
    const auto deadline = hold_deadline_.load();
    return deadline != Clock::time_point::max() && Clock::now() >= deadline;
  }

  // The outcome once the exchange is over: `failure` is the exchange's own
  // failure, if any.
  base::Result<json> conclude(const net::HttpResult& exchange) {
    // Comes first because a stop asked for by `on_piece` must not be reported as a broken
    // connection. The outcome is moved out, so this method is to be called once per reply.
    if (outcome_) return std::move(*outcome_);
    // The same flag is the request's stop signal, so an exchange given up through it is reported
    // as cancelled and not as a connection failure.
    if (call_.entry.cancelled->load()) return base::fail(std::string(kQaCancelledText));
    if (!exchange) {
      const auto& failure = exchange.error();
      if (failure.kind == net::HttpErrorKind::setup) return base::fail(std::string(kQaClientUnavailableText));
      // Separates a question that got no reply at all from a reply that broke off later; the two
      // have different texts.
      if (!failure.head_received && !head_checked_) return base::fail(std::string(kQaSendFailedText));
      // The body broke off (or the hold ran out and stopped it).
      if (final_payload_) return finish();
      if (failure.kind == net::HttpErrorKind::timeout) return base::fail(std::string(kQaTimeoutText));
      return base::fail(std::string(kQaReadFailedText));
    }
    const net::HttpResponse& reply = *exchange;
    if (reply.status < 200 || reply.status > 299) {
      if (reply.status == 404 || reply.status == 405) return base::fail(std::string(kQaUnavailableText));
      // Parsing without exceptions yields a discarded value for a body that is not JSON. It
      // becomes null, so that `qa_server_error` can still judge by the status.
      json body = json::parse(refusal_, nullptr, false);
      if (body.is_discarded()) body = nullptr;
      auto checked = qa_server_error(reply.status, body);
      if (!checked) return std::unexpected(std::move(checked).error());
      // A refused status must not count as success even when `qa_server_error` finds nothing to
      // report in the body.
      return base::fail(std::string(kQaNotCompletedText));
    }
    // A 2xx reply with an empty body never reaches `on_piece`, so its type is still unchecked at
    // this point.
    if (!head_checked_ && !qa_is_event_stream(reply.header("Content-Type").value_or(""))) {
      return base::fail(std::string(kQaStreamInvalidText));
    }
    // The stream ended in order after "complete" without usable prompts, which is a full answer.
    // Ending without "complete" is a failure, however many deltas were forwarded.
    if (final_payload_) return finish();
    return base::fail(std::string(kQaClosedEarlyText));
  }

 private:
  bool end(base::Result<json> outcome) {
    outcome_ = std::move(outcome);
    return false;
  }

  // The call's end with the answer: one more look at the account.
  base::Result<json> finish() {
    // Needs `final_payload_` to be set, and moves it out. Callers inside the exchange store the
    // result as the outcome, which `conclude` returns before it could come here a second time.
    if (auto same = qa_login_state(call_.account, call_.expected); !same) {
      return std::unexpected(std::move(same).error());
    }
    return std::move(*final_payload_);
  }

  // Records the event, then sends it; the record comes first so that what
  // the page saw is always in the checkpoint.
  base::Result<void> forward(std::string_view name, const json& payload) {
    // A failed write returns at once, so the event is not forwarded either.
    TRY(qa_append_record(call_.checkpoint, name, payload));
    nlohmann::ordered_json message;
    message["event"] = name;
    message["payload"] = payload;
    if (call_.channel == nullptr || !(*call_.channel)(std::move(message))) {
      return base::fail(std::string(kQaStreamClosedText));
    }
    return base::ok();
  }

  bool forward_or_end(std::string_view name, const json& payload) {
    if (auto sent = forward(name, payload); !sent) return end(std::unexpected(std::move(sent).error()));
    return true;
  }

  // Returns true to read on and false once an outcome is stored. Event names not listed here are
  // skipped without being recorded.
  bool handle(QaEvent event) {
    const std::string& name = event.name;
    json& payload = event.payload;
    if (name == "progress" || name == "evidence") return forward_or_end(name, payload);
    if (name == "answer_delta") {
      // On a payload that is not an object, `find` gives `end()`, so this test also refuses
      // arrays, numbers and plain text.
      const auto content = payload.find("content");
      if (content == payload.end() || !content->is_string()) return end(error_of(kQaStreamInvalidText));
      return forward_or_end(name, payload);
    }
    if (name == "complete") {
      const auto answer = payload.find("answer");
      if (answer == payload.end() || !answer->is_string()) return end(error_of(kQaStreamInvalidText));
      // The payload is put through the same check as a plain 200 reply, before it is recorded, so
      // one that fails never appears as "complete".
      if (auto checked = qa_server_error(200, payload); !checked) {
        return end(std::unexpected(std::move(checked).error()));
      }
      // Forwarding has to precede the move below, since it reads `payload`. The hold starts only
      // after the page has taken the answer.
      if (!forward_or_end(name, payload)) return false;
      final_payload_ = std::move(payload);
      hold_deadline_.store(Clock::now() + call_.settings.hold);
      return true;
    }
    if (name == "suggested_next") {
      if (!final_payload_) return true;  // the reader passes it only after "complete"
      // When no prompt qualifies, reading goes on, so a later "suggested_next" within the hold can
      // still supply some.
      std::vector<std::string> prompts = qa_suggested_prompts(payload);
      if (prompts.empty()) return true;
      (*final_payload_)["suggested_next"] = prompts;
      // The answer is whole already: a page that missed these loses nothing.
      static_cast<void>(forward("suggested_next", json{{"prompts", std::move(prompts)}}));
      return end(finish());
    }
    if (name == "error") return end(base::fail(qa_error_code_text(payload)));
    if (name == "timeout") return end(error_of(kQaTimeoutText));
    return true;
  }

  // Borrowed: the call, and what it refers to, must outlive this object.
  const QaStreamCall& call_;
  const std::size_t refusal_cap_;
  std::string refusal_;
  QaEventReader reader_;
  bool head_checked_ = false;
  std::optional<json> final_payload_;
  std::atomic<Clock::time_point> hold_deadline_{Clock::time_point::max()};
  std::optional<base::Result<json>> outcome_;
};

// The plain form: one JSON reply, recorded whole as "complete".
base::Result<json> read_plain(const QaStreamCall& call, const net::HttpResult& exchange) {
  // Looked at before the exchange's failure, since a cancel is what may have caused it.
  if (call.entry.cancelled->load()) return base::fail(std::string(kQaCancelledText));
  if (!exchange) {
    if (exchange.error().kind == net::HttpErrorKind::setup) return base::fail(std::string(kQaClientUnavailableText));
    if (!exchange.error().head_received) return base::fail(std::string(kQaSendFailedText));
    return base::fail(std::string(kQaReplyInvalidText));
  }
  json reply = json::parse(exchange->body, nullptr, false);
  if (reply.is_discarded()) return base::fail(std::string(kQaReplyInvalidText));
  // A changed login drops the reply before it is written to the checkpoint.
  TRY(qa_login_state(call.account, call.expected));
  // The record is made before the status and body are judged below, so it holds the reply as
  // received.
  TRY(qa_append_record(call.checkpoint, "complete", reply));
  return qa_server_error(exchange->status, reply);
}

}  // namespace

bool qa_is_event_stream(std::string_view content_type) {
  // The whole value is checked, parameters included: one control or non-ASCII byte refuses it,
  // while "Text/Event-Stream; charset=utf-8" passes, as only the part before ";" is compared.
  for (char c : content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return base::equals_ignoring_ascii_case(media, "text/event-stream");
}

std::vector<std::string> qa_suggested_prompts(const json& payload) {
  std::vector<std::string> chosen;
  const auto prompts = payload.find("prompts");
  if (prompts == payload.end() || !prompts->is_array()) return chosen;
  for (const json& prompt : *prompts) {
    // Only accepted prompts count towards the limit: with a blank one first and four good ones
    // after it, the first three good ones are kept.
    if (chosen.size() == kQaSuggestedPrompts) break;
    if (!prompt.is_string()) continue;
    const auto& text = prompt.get_ref<const std::string&>();
    if (base::is_blank(text) || scalar_count(text) > kQaQuestionCharacters) continue;
    chosen.push_back(text);
  }
  return chosen;
}

base::Result<void> qa_login_state(const QaAccount& account, const account::HubAccountRefs& expected) {
  TRY_ASSIGN(const account::HubAccountRefs now, account_step([&] { return account.refs(); }));
  if (now != expected) return base::fail(std::string(kQaLoginChangedText));
  return base::ok();
}

// The steps that can fail without the network come first, and the cloud target is recorded last
// before sending, so a failure up to there leaves no target in the entry.
base::Result<json> qa_chat_stream(const QaStreamCall& call) {
  TRY_ASSIGN(QaRequest prepared, qa_sessions_request(call.action, call.body));
  if (call.streamed) prepared.path = "/api/qa/chat/stream";
  TRY_ASSIGN(const account::HubCredentials login, account_step([&] { return call.account.authorize(); }));
  TRY_ASSIGN(const std::string hub, account::validate_service_address(login.hub));

  net::HttpRequest request;
  request.method = prepared.method;
  request.url = hub + prepared.path;
  request.headers.emplace_back("Authorization", "Bearer " + login.token);
  if (prepared.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 is written as the replacement character; the default handler would throw
    // instead.
    request.body = prepared.body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (call.streamed) request.headers.emplace_back("Accept", "text/event-stream");
  request.connect_timeout = call.settings.connect_timeout;
  request.total_timeout = call.action == "chat" ? call.settings.chat_total_timeout : call.settings.total_timeout;
  // With redirects and proxies off, the bearer token goes straight to the validated hub address.
  request.use_proxy = false;
  request.follow_redirects = false;
  // A plain pointer to the flag that the entry owns; the entry outlives the blocking send.
  request.stop = call.entry.cancelled.get();
  request.stop_poll = call.settings.cancel_poll;

  // Recorded under the target's lock unless the question is cancelled
  // already: then nothing is sent.
  if (!call.entry.record_cloud_target(QaCloudTarget{hub, login.token})) {
    return base::fail(std::string(kQaCancelledText));
  }

  if (!call.streamed) return read_plain(call, net::http_send(request));

  StreamReading reading(call, request.max_response_bytes);
  // Both callbacks hold `reading` by reference, which works because it is declared before the
  // blocking send and lives past it. When the hold stops the exchange, `conclude` finds the
  // payload and returns the answer.
  request.stop_when = [&reading] { return reading.hold_passed(); };
  request.on_body_piece = [&reading](const net::HttpResponse& head, std::string_view piece) {
    return reading.on_piece(head, piece);
  };
  const net::HttpResult exchange = net::http_send(request);
  return reading.conclude(exchange);
}

}  // namespace zelqa::knowledge
