/*
 * Generates a research analysis through a model bridge and lets another call cancel it midway. A
 * request id is registered first, and the resulting entry carries the cancelled flag that the
 * waits and the HTTP exchange poll. The generation then validates the input, prepares the account
 * and bridge on another thread, sends the prompt, parses the reply against the evidence and checks
 * the account again before it answers. A cancel that arrives before its generation leaves a marked
 * entry, so the later registration is refused.
 */
#include "research/research_generate.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/lingering_threads.h"
#include "net/http_client.h"
#include "research/research_prompt.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kRequestBodyMaxBytes = 1'500'000;
constexpr std::size_t kRefusalBodyMaxBytes = 8192;
// Applies to a successful reply that is not an event stream; streamed pieces go to the reader
// without being counted here.
constexpr std::size_t kReplyDocumentMaxBytes = 3'000'000;
constexpr std::chrono::seconds kIdleEntryAge{600};

base::Result<json> fail_text(std::string_view text) { return base::fail(std::string(text)); }

// What a blocking step left for the generation that waits for it.
template <class T>
struct StepOutcome {
  // Guards `value` and `finished`. The two are separate because a step that threw is finished and
  // yet leaves no value.
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool finished = false;
};

// Runs `step` apart and waits for it, looking at the cancelled flag every
// poll interval. A cancel ends the wait at once: the step finishes on its own
// and its result is dropped. Nothing when the step itself broke off.
template <class T>
std::optional<base::Result<T>> await_step(const ResearchGenerateServices& services, const ResearchUpdate& update,
                                          std::move_only_function<base::Result<T>()> step, bool& cancelled) {
  // Shared by the waiter and the task: after a cancel the waiter leaves, and the task still needs
  // somewhere to put its result.
  auto outcome = std::make_shared<StepOutcome<base::Result<T>>>();
  auto task = [outcome, step = std::move(step)]() mutable {
    std::optional<base::Result<T>> result;
    try {
      // The step runs before the mutex is taken, so the waiter can go on looking at the cancelled
      // flag meanwhile.
      result.emplace(step());
    } catch (...) {
      // Reported as a step that broke off.
    }
    std::lock_guard lock(outcome->mutex);
    outcome->value = std::move(result);
    outcome->finished = true;
    outcome->done.notify_all();
  };
  bool started = false;
  if (services.run_blocking) {
    started = services.run_blocking(std::move(task));
  } else {
    // Static, so the fallback pool outlives the call and a step left behind by a cancel can still
    // finish in it.
    static base::LingeringThreads pool;
    started = pool.run(std::move(task));
  }
  // A step that could not be started looks to the caller like one that broke off: no value, and
  // `cancelled` left as it was.
  if (!started) return std::nullopt;
  std::unique_lock lock(outcome->mutex);
  while (!outcome->finished) {
    if (update.cancelled.load()) {
      cancelled = true;
      return std::nullopt;
    }
    // Setting the cancelled flag does not notify `done`, so the timeout is what brings the loop
    // back to look at it. `cancel_poll` therefore bounds how late a cancel is noticed.
    outcome->done.wait_for(lock, services.settings.cancel_poll);
  }
  // A cancel that came in while the step was finishing still wins over its result.
  if (update.cancelled.load()) {
    cancelled = true;
    return std::nullopt;
  }
  return std::move(outcome->value);
}

struct Started {
  std::string user_id;
  ModelBridge bridge;
};

// The first blocking step: the account, its log line and the bridge. It
// keeps copies of what it calls: a cancel may leave it running on its own.
base::Result<Started> start_research_generation(const ResearchAccount& account,
                                                const std::function<base::Result<ModelBridge>()>& bridge) {
  TRY_ASSIGN(const records::User user, account.access_check());
  account.log_access(user, "research_generate");
  TRY_ASSIGN(ModelBridge ready, bridge());
  // Fetching the bridge can take time, so the account is compared with the user found above before
  // anything is sent. The id goes back with the bridge for the same check after the reply.
  TRY(check_research_account(account, user.id));
  return Started{user.id, std::move(ready)};
}

// "text/event-stream" before any ";", when the value is visible ASCII and tabs.
bool is_event_stream(const net::HttpResponse& head) {
  const auto type = head.header("Content-Type");
  if (!type) return false;
  for (char c : *type) {
    const auto u = static_cast<unsigned char>(c);
    // One byte outside this range makes the reply count as a plain document, not as a stream.
    if (!(c == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  std::string_view media = type->substr(0, type->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return base::equals_ignoring_ascii_case(media, "text/event-stream");
}

// Why the exchange was given up from this side.
enum class GaveUp { none, cancelled, head_timeout, piece_timeout, refusal_kept, reply_ended, failed };

// One exchange with the bridge and what arrived of it.
struct Exchange {
  const ResearchGenerateServices* services = nullptr;
  const ResearchUpdate* update = nullptr;
  std::string request_id;
  // Start of the head timeout; set right before the send.
  Steady::time_point sent;
  // Start of the piece timeout; renewed by the head and by each piece.
  Steady::time_point last_piece;
  Steady::time_point last_progress;
  // Decides which timeout applies: before the head the one from `sent`, after it the one from
  // `last_piece`.
  bool head = false;
  int status = 0;
  bool streamed = false;
  ChatStreamReader reader;
  // Holds a refusal's body or a plain reply document; a streamed reply collects in `reader`
  // instead.
  std::string body;
  // Stays `none` when the transport ended the exchange by itself, with or without an error.
  GaveUp gave_up = GaveUp::none;
  std::string failure;

  bool success() const { return status >= 200 && status < 300; }

  // Polled by the transport as `stop_when`. The reason is noted before returning true, because
  // `exchange_reply` reads it afterwards to choose the error text.
  bool should_stop() {
    if (update->cancelled.load()) {
      gave_up = GaveUp::cancelled;
      return true;
    }
    const auto now = Steady::now();
    if (!head && now - sent >= services->settings.head_timeout) {
      gave_up = GaveUp::head_timeout;
      return true;
    }
    if (head && now - last_piece >= services->settings.piece_timeout) {
      gave_up = GaveUp::piece_timeout;
      return true;
    }
    return false;
  }

  bool on_head(const net::HttpResponse& answer) {
    head = true;
    status = answer.status;
    // The head counts as a sign of life, so the wait for the first piece starts anew here and not
    // at the send.
    last_piece = Steady::now();
    if (success()) {
      streamed = is_event_stream(answer);
      emit_research_progress(*services, request_id, "generating", 0);
      last_progress = Steady::now();
    }
    return true;
  }

  // Returning false ends the reading. That need not be a failure: a kept refusal and a stream that
  // reached its end stop the same way, and `gave_up` tells them apart.
  bool on_piece(std::string_view piece) {
    last_piece = Steady::now();
    if (!success()) {
      // A refusal's body is kept up to its cap; the piece that would pass it
      // ends the reading.
      if (body.size() + piece.size() > kRefusalBodyMaxBytes) {
        // The piece is dropped whole, not cut: with 8,000 bytes kept, a piece of 300 would make
        // 8,300, so the body stays at 8,000.
        gave_up = GaveUp::refusal_kept;
        return false;
      }
      body.append(piece);
      return true;
    }
    if (streamed) {
      // `reader` carries its state from one piece to the next, so pieces may be split anywhere the
      // transport likes.
      auto read = read_chat_stream(reader, piece);
      if (!read) {
        gave_up = GaveUp::failed;
        failure = read.error().message;
        return false;
      }
      // The reply is complete at the stream's own end, so a connection that the bridge keeps open
      // is not waited for.
      if (reader.ended) {
        gave_up = GaveUp::reply_ended;
        return false;
      }
    } else {
      if (body.size() + piece.size() > kReplyDocumentMaxBytes) {
        gave_up = GaveUp::failed;
        failure = std::string(kModelInvalidText);
        return false;
      }
      body.append(piece);
    }
    const auto now = Steady::now();
    // Limits events to one per `progress_gap`, however small the pieces are. For a reply that is
    // not streamed the count does not move, since nothing feeds `reader`.
    if (now - last_progress >= services->settings.progress_gap) {
      emit_research_progress(*services, request_id, "generating", reader.received_chars);
      last_progress = now;
    }
    return true;
  }
};

// Gives an empty code for a body that does not parse, which includes one broken off at the cap, or
// that has no `error` object with a text `code`. The status then has to speak for itself.
std::string refusal_code(std::string_view body) {
  auto parsed = base::parse_json_strict(body);
  if (!parsed) return {};
  const json* error = base::find_member(*parsed, "error");
  if (error == nullptr || !error->is_object()) return {};
  const std::string* code = base::member_text(*error, "code");
  return code != nullptr ? *code : std::string();
}

// The reply text of the model, or the exchange's failure text.
base::Result<std::string> exchange_reply(const ResearchGenerateServices& services, const ResearchUpdate& update,
                                         std::string_view request_id, const ModelBridge& bridge,
                                         std::string request_body) {
  Exchange exchange;
  exchange.services = &services;
  exchange.update = &update;
  exchange.request_id = std::string(request_id);

  net::HttpRequest request;
  request.method = "POST";
  request.url = bridge.url + "/chat/completions";
  request.headers = {{"Authorization", "Bearer " + bridge.token}, {"Content-Type", "application/json"}};
  request.body = std::move(request_body);
  // Timing is left to `should_stop`, which limits the wait for the head and the gap between
  // pieces, so a long reply that keeps arriving is not cut off for its length.
  request.total_timeout = std::chrono::milliseconds(0);
  request.connect_timeout = services.settings.connect_timeout;
  // With proxy and redirects off, the bearer token and the prompt go straight to the bridge's own
  // address.
  request.use_proxy = false;
  request.follow_redirects = false;
  request.stop_poll = services.settings.cancel_poll;
  // The three callbacks hold `exchange` by reference, so it must stay alive until `http_send` has
  // returned.
  request.stop_when = [&exchange] { return exchange.should_stop(); };
  request.on_head = [&exchange](const net::HttpResponse& head) { return exchange.on_head(head); };
  request.on_body_piece = [&exchange](const net::HttpResponse&, std::string_view piece) {
    return exchange.on_piece(piece);
  };

  if (!net::http_transport_ready()) return base::fail(std::string(kClientText));
  exchange.sent = Steady::now();
  const auto sent = net::http_send(request);

  // Looked at before `sent`, since a stop asked for from this side can also come back as a
  // transport error with a less fitting text.
  switch (exchange.gave_up) {
    case GaveUp::cancelled:
      return base::fail(std::string(kCancelledText));
    case GaveUp::head_timeout:
      return base::fail(std::string(kIdleTimeoutText));
    case GaveUp::piece_timeout:
      // A refusal's body is read only for its code: a silent one ends it.
      if (exchange.success()) return base::fail(std::string(kIdleTimeoutText));
      break;
    case GaveUp::failed:
      return base::fail(exchange.failure);
    case GaveUp::none:
    case GaveUp::refusal_kept:
    case GaveUp::reply_ended:
      break;
  }
  // Once a head has arrived, a transport error does not decide alone: the status and what was read
  // so far are judged below.
  if (!sent && !exchange.head) {
    switch (sent.error().kind) {
      case net::HttpErrorKind::setup:
        return base::fail(std::string(kClientText));
      case net::HttpErrorKind::connect:
      case net::HttpErrorKind::timeout:
        return base::fail(std::string(kConnectionText));
      default:
        return base::fail(std::string(kInterruptedText));
    }
  }
  // The status is clamped before it is narrowed to 16 bits, so a value such as 65,536 becomes
  // 65,535 and does not wrap to 0.
  if (!exchange.success()) {
    // What was kept of the refusal's body, however its reading ended.
    return base::fail(map_research_model_error(static_cast<std::uint16_t>(std::clamp(exchange.status, 0, 65535)),
                                               refusal_code(exchange.body)));
  }
  // A stream has its own end mark, so that mark decides here and `sent` is not consulted. Without
  // it the text may be cut short and is not used.
  if (exchange.streamed) {
    if (!exchange.reader.ended) return base::fail(std::string(kInterruptedText));
    return std::move(exchange.reader.reply);
  }
  // A plain document has no end mark, so it counts as whole only if the transport finished without
  // an error.
  if (!sent) return base::fail(std::string(kInterruptedText));
  return read_chat_reply_document(exchange.body);
}

}  // namespace

// Clearing the source's `updates_` leaves one object responsible for the release.
ResearchRegistration::ResearchRegistration(ResearchRegistration&& other) noexcept
    : updates_(std::exchange(other.updates_, nullptr)),
      request_id_(std::move(other.request_id_)),
      update_(std::move(other.update_)) {}

ResearchRegistration::~ResearchRegistration() {
  if (updates_ != nullptr && update_ != nullptr) updates_->release(request_id_, update_);
}

// Without a clock given, the pointer refers to the system clock's instance but owns nothing, so
// dropping it does not delete that instance.
ResearchUpdates::ResearchUpdates(std::shared_ptr<base::Clock> clock)
    : clock_(clock ? std::move(clock)
                   : std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>(), &base::SystemClock::instance())) {}

// Call with `mutex_` held. A use count of 1 means that just the map holds the entry; a
// registration holds a second reference, so a running generation is not dropped however old it is.
// A cancel mark set at second 100 goes at the first register or cancel from second 700 on.
void ResearchUpdates::drop_idle_locked() {
  const auto now = clock_->monotonic_now();
  std::erase_if(entries_, [&](const auto& item) {
    return item.second.use_count() == 1 && now - item.second->created >= kIdleEntryAge;
  });
}

base::Result<ResearchRegistration> ResearchUpdates::register_update(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  drop_idle_locked();
  if (const auto found = entries_.find(request_id); found != entries_.end()) {
    // A cancelled entry means that the cancel came first or that the cancelled run has not ended
    // yet. The entry is left in place, so retries with this id are refused as long as it stands.
    return base::fail(std::string(found->second->cancelled.load() ? kCancelledText : kUpdateRunningText));
  }
  if (entries_.size() >= kMaxResearchUpdates) return base::fail(std::string(kUpdatesBusyText));
  auto update = std::make_shared<ResearchUpdate>();
  update->created = clock_->monotonic_now();
  entries_.emplace(request_id, update);
  // The registration is moved into the result while `mutex_` is still held. The emptied temporary
  // has no `updates_`, so its destructor does not call `release`, which would lock `mutex_` again.
  // The registration keeps a pointer to this register, which must outlive it.
  return ResearchRegistration(*this, request_id, std::move(update));
}

void ResearchUpdates::cancel(const std::string& request_id) {
  std::lock_guard lock(mutex_);
  drop_idle_locked();
  if (const auto found = entries_.find(request_id); found != entries_.end()) {
    found->second->cancelled.store(true);
    return;
  }
  // With the register full, no mark is kept, so a generation registered later under this id starts
  // as usual.
  if (entries_.size() >= kMaxResearchUpdates) return;
  auto update = std::make_shared<ResearchUpdate>();
  update->created = clock_->monotonic_now();
  update->cancelled.store(true);
  entries_.emplace(request_id, std::move(update));
}

void ResearchUpdates::release(const std::string& request_id, const std::shared_ptr<ResearchUpdate>& update) {
  std::lock_guard lock(mutex_);
  // Comparing the pointers keeps a registration from erasing an entry that is not its own but
  // stands under the same id.
  if (const auto found = entries_.find(request_id); found != entries_.end() && found->second == update) {
    entries_.erase(found);
  }
}

void emit_research_progress(const ResearchGenerateServices& services, std::string_view request_id,
                            std::string_view phase, std::uint64_t received_chars) {
  if (!services.emit_event) return;
  try {
    services.emit_event(json{{"type", "research-progress"},
                             {"requestId", request_id},
                             {"phase", phase},
                             {"receivedChars", received_chars}});
  } catch (...) {
    // A progress event that cannot be sent changes nothing of the generation.
  }
}

base::Result<json> generate_research(const ResearchGenerateServices& services, std::string_view project,
                                     const json& body, const ResearchRegistration& registration) {
  const ResearchUpdate& update = registration.update();
  const std::string& request_id = registration.request_id();
  if (update.cancelled.load()) return fail_text(kCancelledText);

  // Called for its check of the project; the folder itself is not used here.
  TRY(research_project_dir(project));
  const std::string* topic = base::member_text(body, "topic");
  if (topic == nullptr || !check_text_field(*topic, 2000, true)) return fail_text(kResearchInvalidText);
  const json* evidence_value = base::find_member(body, "evidence");
  if (evidence_value == nullptr) return fail_text(kResearchInvalidText);
  auto evidence = records::evidence_list_from_json(*evidence_value);
  if (!evidence) return fail_text(kResearchInvalidText);
  TRY(validate_evidence(*evidence));
  const std::string* lang = base::member_text(body, "lang");
  // A missing `lang`, or one other than "en", is treated as not English.
  const bool english = lang != nullptr && *lang == "en";

  std::string request_body;
  try {
    // `dump` throws on text that is not valid UTF-8, which is reported as invalid input. The size
    // limit below counts the bytes of this JSON, escapes included.
    request_body = research_prompt(*topic, *evidence, english).dump();
  } catch (const json::exception&) {
    return fail_text(kResearchInvalidText);
  }
  if (request_body.size() > kRequestBodyMaxBytes) return fail_text(kResearchInvalidText);
  if (update.cancelled.load()) return fail_text(kCancelledText);

  emit_research_progress(services, request_id, "connecting", 0);
  bool cancelled = false;
  // The step captures copies, because after a cancel it may still be running when this call and
  // its references are gone.
  auto started = await_step<Started>(
      services, update,
      [account = services.account, bridge = services.bridge] { return start_research_generation(account, bridge); },
      cancelled);
  if (cancelled) return fail_text(kCancelledText);
  // The outer optional is empty when the step broke off or could not start; the inner result
  // carries an error that the step itself returned.
  if (!started) return fail_text(kAccountChangedText);
  if (!*started) return std::unexpected(std::move(*started).error());
  const Started account = std::move(**started);

  TRY_ASSIGN(const std::string reply,
             exchange_reply(services, update, request_id, account.bridge, std::move(request_body)));
  if (update.cancelled.load()) return fail_text(kCancelledText);

  emit_research_progress(services, request_id, "validating", count_characters(reply));
  TRY_ASSIGN(const records::Analysis analysis, parse_research_reply(reply, *evidence));
  json answer;
  try {
    answer = records::to_json(analysis);
  } catch (const json::exception&) {
    return fail_text(kResearchInvalidText);
  }

  // The account may have changed while the model was answering, so it is compared with the user
  // who started the generation, and the analysis is withheld if they differ.
  auto checked = await_step<bool>(
      services, update,
      [checks = services.account, user_id = account.user_id]() -> base::Result<bool> {
        TRY(check_research_account(checks, user_id));
        return true;
      },
      cancelled);
  if (cancelled) return fail_text(kCancelledText);
  if (!checked) return fail_text(kAccountChangedText);
  if (!*checked) return std::unexpected(std::move(*checked).error());
  return answer;
}

base::Result<json> cancel_research(const ResearchGenerateServices& services, ResearchUpdates& updates,
                                   const std::string& request_id) {
  // Done before the account check, so a run can be cancelled even when that check fails. A check
  // that returns an error just skips the log line and still answers ok; an exception gives the log
  // text, with the cancel in force.
  updates.cancel(request_id);
  // The cancel stands whatever the logging does.
  try {
    if (auto user = services.account.access_check()) services.account.log_access(*user, "research_cancel");
  } catch (...) {
    return fail_text(kCancelLogText);
  }
  return json{{"ok", true}};
}

}  // namespace zelqa::research
