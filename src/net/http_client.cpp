/*
 * Checks a request, hands it to a transport module loaded on demand and gathers the answer through
 * C callbacks. `http_send` refuses bad methods and headers before `transport()` loads anything,
 * then fills a C struct of borrowed pointers and blocks in the module's one function. While it
 * blocks, the module calls back with raw header lines, body pieces and stop polls, which share one
 * `Transfer` on the sender's stack. A callback can only say "stop", so it leaves its reason as a
 * flag there, and `http_send` reads the flags afterwards to choose the result.
 */
#include "net/http_client.h"

#include <algorithm>
#include <memory>
#include <new>

#include "base/ascii.h"
#include "base/shared_value.h"
#include "base/thread_role.h"
#include "net/http_transport_module.h"
#include "os/shared_module.h"

namespace zelqa::net {
namespace {

// Trailing line breaks go too, since header lines arrive raw: " text/html\r\n" gives "text/html",
// and a bare "\r\n" gives the empty text by which `read_header_line` knows the end of a head.
std::string_view trim_http_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A header line may not break the request: no line breaks, no NUL, and a
// token for a name.
bool header_is_sendable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // A colon in the name would move the point where name and value split once the two are joined
    // into one line.
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Lives for one `http_send` call and is the `context` of its callbacks. The flags tell apart the
// reasons for a stop, which the module reports with a single outcome.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
  // Set for a wanted stop, which `http_send` turns back into success, unlike the flags below.
  bool stopped_after_headers = false;
  bool out_of_memory = false;
  bool stopped = false;
  // The final answer's head is complete; what fails now fails its body.
  bool head_complete = false;
};

// The callbacks run inside the transport module's frames, so nothing may
// escape them: running out of memory stops the transfer instead.
size_t on_body(void* context, const char* data, size_t bytes) noexcept {
  auto* t = static_cast<Transfer*>(context);
  // Pieces that arrive before `head_complete`, such as the body of a followed redirect, never
  // reach the receiver: they take the collecting path below and are cleared at the next status
  // line.
  if (t->request->on_body_piece && t->head_complete) {
    try {
      if (t->request->on_body_piece(t->response, std::string_view(data, bytes))) return bytes;
    } catch (const std::bad_alloc&) {
      t->out_of_memory = true;
      return 0;
    } catch (...) {
      // Nothing may leave the transport's frames: the receiver gave up.
    }
    t->stopped = true;
    return 0;
  }
  // Tested before appending, so the kept body never passes the cap, while one that fills it
  // exactly is accepted: with a cap of 100 and 90 bytes held, a piece of 10 fits and one of 11
  // stops the transfer.
  if (t->response.body.size() + bytes > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  try {
    t->response.body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return bytes;
}

// Sorts a line into status line, blank line or field. Returning the line's full size continues the
// transfer, 0 stops it; exceptions are left to `on_header_line`.
size_t read_header_line(Transfer* t, std::string_view line) {
  const size_t bytes = line.size();
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx or a followed redirect).
    t->response.headers.clear();
    t->response.body.clear();
    t->head_complete = false;
    auto space = line.find(' ');
    t->response.status = 0;
    if (space != std::string_view::npos) {
      int status = 0;
      // For "HTTP/1.1 404 Not Found" the digits start after the first space and build 4, 40, 404
      // until the next space ends the loop. Without a space the status stays 0, which counts below
      // as neither interim, success nor redirect.
      for (size_t i = space + 1; i < line.size() && base::is_ascii_digit(line[i]); ++i) {
        status = status * 10 + (line[i] - '0');
      }
      t->response.status = status;
    }
    return bytes;
  }
  if (trim_http_space(line).empty()) {
    const int status = t->response.status;
    const bool interim = status >= 100 && status < 200;
    const bool success = status >= 200 && status < 300;
    const bool followed = t->request->follow_redirects && status >= 300 && status < 400;
    // Leaves before `head_complete` is set, so `on_head` is not called for an answer whose body is
    // skipped.
    if (t->request->skip_error_body && !interim && !success && !followed) {
      t->stopped_after_headers = true;
      return 0;  // the body is not wanted: stop here
    }
    if (!interim && !followed) {
      // Set before asking `on_head`, so that a refusal there is reported with `head_received`
      // true.
      t->head_complete = true;
      if (t->request->on_head && !t->request->on_head(t->response)) {
        t->stopped = true;
        return 0;
      }
    }
    return bytes;
  }
  // Only the first colon splits, so "Host: a:80" keeps "a:80" as its value. A line without a colon
  // is passed over and the transfer goes on.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                                     std::string(trim_http_space(line.substr(colon + 1))));
  }
  return bytes;
}

size_t on_header_line(void* context, const char* data, size_t bytes) noexcept {
  auto* t = static_cast<Transfer*>(context);
  try {
    return read_header_line(t, std::string_view(data, bytes));
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  } catch (...) {
    // A failed `on_head` gives up, as its false would.
    t->stopped = true;
    return 0;
  }
}

int should_stop(void* context) noexcept {
  auto* t = static_cast<Transfer*>(context);
  if (t->request->stop != nullptr && t->request->stop->load()) t->stopped = true;
  // `stopped` is never reset, so `stop_when` is not asked again after a stop; an exception from it
  // counts as true.
  if (!t->stopped && t->request->stop_when) {
    try {
      if (t->request->stop_when()) t->stopped = true;
    } catch (...) {
      t->stopped = true;
    }
  }
  return t->stopped ? 1 : 0;
}

HttpErrorKind kind_of(int outcome) {
  switch (outcome) {
    case kZelqaHttpSetup:
      return HttpErrorKind::setup;
    case kZelqaHttpTimeout:
      return HttpErrorKind::timeout;
    case kZelqaHttpConnect:
      return HttpErrorKind::connect;
    case kZelqaHttpTls:
      return HttpErrorKind::tls;
    // Also takes outcome codes not listed above. Stops made by the callbacks are normally settled
    // from the `Transfer` flags before this is called.
    default:
      return HttpErrorKind::transfer;
  }
}

std::unexpected<HttpError> setup_error(std::string message) {
  return std::unexpected(HttpError{HttpErrorKind::setup, std::move(message)});
}

base::SharedValue<std::filesystem::path>& module_path_slot() {
  static base::SharedValue<std::filesystem::path> slot;
  return slot;
}

// libcurl lives in a module that the first request loads, so that a process
// that sends none never maps it and the libraries behind it.
base::Result<ZelqaHttpPerformV2Fn> transport() {
  // Built once, by the first caller, while others arriving at the same time wait. The chosen path
  // is read only in this initializer, so setting it later changes nothing.
  static os::SharedModule module = [] {
    const std::filesystem::path chosen = module_path_slot().get();
    if (!chosen.empty()) return os::SharedModule(chosen.filename().string(), chosen);
#ifdef ZELQA_HTTP_CURL_MODULE_BUILD_PATH
    return os::SharedModule(kHttpTransportModuleFileName, ZELQA_HTTP_CURL_MODULE_BUILD_PATH);
#else
    return os::SharedModule(kHttpTransportModuleFileName, kHttpTransportModuleFileName);
#endif
  }();
  return module.function<ZelqaHttpPerformV2Fn>(kHttpPerformV2Symbol);
}

}  // namespace

// The view points into this response's own header storage: it must not outlive the response or a
// change to `headers`.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

base::Error to_error(const HttpError& error) { return base::Error{error.message}; }

base::Result<void> http_transport_ready() {
  TRY(transport());
  return base::ok();
}

void set_http_transport_module_path(std::filesystem::path path) {
  module_path_slot().set(std::move(path));
}

HttpResult http_send(const HttpRequest& request) {
  base::assert_not_window_thread();
  if (request.method.empty()) return setup_error("empty HTTP method");
  for (char c : request.method) {
    if (!base::is_ascii_upper(c)) return setup_error("bad HTTP method");
  }

  std::vector<std::string> lines;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!header_is_sendable(name, value)) return setup_error("header cannot be sent: " + name);
    if (base::equals_ignoring_ascii_case(name, "Content-Type")) has_content_type = true;
    // curl sends "Name;" as a header with an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  if (request.body) {
    // No guessed form type and no waiting for "100 Continue".
    if (!has_content_type) lines.emplace_back("Content-Type:");
    lines.emplace_back("Expect:");
  }
  // Taken only once `lines` is complete: growing that vector moves its strings, and a short
  // string's characters move with it, which would leave these pointers dangling.
  std::vector<const char*> line_texts;
  line_texts.reserve(lines.size());
  for (const auto& line : lines) line_texts.push_back(line.c_str());

  auto perform = transport();
  if (!perform) return setup_error(perform.error().message);

  Transfer transfer;
  transfer.request = &request;
  ZelqaHttpTransferV2 call{};
  call.method = request.method.c_str();
  call.url = request.url.c_str();
  call.header_lines = line_texts.data();
  call.header_line_count = line_texts.size();
  call.has_body = request.body ? 1 : 0;
  if (request.body) {
    call.body = request.body->data();
    call.body_size = request.body->size();
  }
  call.total_timeout_ms = static_cast<long>(request.total_timeout.count());
  call.connect_timeout_ms = static_cast<long>(request.connect_timeout.count());
  call.use_proxy = request.use_proxy ? 1 : 0;
  call.follow_redirects = request.follow_redirects ? 1 : 0;
  call.context = &transfer;
  call.on_header_line = &on_header_line;
  call.on_body = &on_body;
  if (request.stop != nullptr || request.stop_when) {
    call.should_stop = &should_stop;
    // The module needs an interval above 0, so a `stop_poll` of 0 becomes 1 ms.
    call.stop_poll_ms = std::max<long>(1, static_cast<long>(request.stop_poll.count()));
  }

  int outcome = (*perform)(&call);
  // The module sees just a stopped transfer; here the stop was intended, so the answer counts as
  // complete.
  if (outcome == kZelqaHttpStopped && transfer.stopped_after_headers) outcome = kZelqaHttpOk;
  if (outcome != kZelqaHttpOk) {
    // The callbacks' flags come before the module's outcome, which would name only a stop and lose
    // the reason.
    if (transfer.stopped) {
      return std::unexpected(
          HttpError{HttpErrorKind::stopped, "request stopped", transfer.head_complete});
    }
    if (transfer.too_large) {
      return std::unexpected(
          HttpError{HttpErrorKind::too_large, "response body too large", transfer.head_complete});
    }
    if (transfer.out_of_memory) return setup_error("out of memory");
    return std::unexpected(HttpError{kind_of(outcome), call.message, transfer.head_complete});
  }
  transfer.response.status = static_cast<int>(call.status);
  if (transfer.stopped_after_headers) transfer.response.body.clear();
  // The result is built from a member, which is not moved implicitly; without the move the whole
  // body would be copied.
  return std::move(transfer.response);
}

}  // namespace zelqa::net
