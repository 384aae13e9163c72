// A blocking HTTP client for one request at a time: method, URL, headers and
// body in; status, headers and body out. Each call builds its own connection,
// so nothing is shared between requests. Callers are on the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zelqa::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  // The headers of the final answer, names as the server sent them.
  HttpHeaders headers;
  std::string body;

  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  // Sent as the request body when present (also an empty one).
  std::optional<std::string> body;

  // The whole exchange, from the start of connecting to the last body byte.
  std::chrono::milliseconds total_timeout{30000};
  // Connecting alone; zero leaves only the total time-out.
  std::chrono::milliseconds connect_timeout{0};
  // Proxies named by the environment (http_proxy, https_proxy, no_proxy).
  bool use_proxy = true;
  // Redirects are followed (at most 10) unless turned off.
  bool follow_redirects = true;
  // A longer body fails with HttpErrorKind::too_large.
  std::size_t max_response_bytes = 16 * 1024 * 1024;
  // When set, the body of a status outside 200-299 is not read: the answer
  // comes back as soon as its headers are in, with an empty body.
  bool skip_error_body = false;
  // When set, the request is given up as soon as this reads true: it is read
  // before every step of the exchange and at least every `stop_poll` while
  // the peer is silent. The flag must outlive the call.
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds stop_poll{50};
  // Asked together with `stop` (also when there is no stop flag): true gives
  // the request up like the flag. Runs on the calling thread; for a caller
  // whose own limits depend on what has arrived so far.
  std::function<bool()> stop_when;
  // When set, called once the final answer's status line and headers are in;
  // false gives the request up (HttpErrorKind::stopped).
  std::function<bool(const HttpResponse& head)> on_head;
  // When set, the final answer's body is not collected, whatever its status:
  // each piece goes here the moment it arrives, with the answer's status and
  // headers in `head` (its body stays empty), and the body cap does not
  // apply. Returning false gives the request up (HttpErrorKind::stopped).
  // Runs on the calling thread.
  std::function<bool(const HttpResponse& head, std::string_view piece)> on_body_piece;
};


enum class HttpErrorKind {
  setup,      // the request or the client could not be built (bad URL, bad header)
  timeout,    // connecting or the exchange took longer than allowed
  connect,    // name resolution or the connection failed
  tls,        // the TLS handshake or the certificate check failed
  transfer,   // the connection broke or the answer was not HTTP
  too_large,  // the body is longer than max_response_bytes
  stopped,    // the request's stop flag was set
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // a short English description for logs; never the user's text
  // The final answer's status line and headers had all arrived: the failure
  // broke off its body.
  bool head_received = false;
};

using HttpResult = std::expected<HttpResponse, HttpError>;

// Loads the transport module unless it is loaded already: an error when this
// process cannot send requests at all. The first request does the same.
base::Result<void> http_transport_ready();

// Loads the transport module from the file at `path` instead of the usual
// one (a file of that name beside the executable still comes first, as for
// every module); tests point it at a missing file. Only the first load of the
// process looks at it.
void set_http_transport_module_path(std::filesystem::path path);

// Sends the request and waits for the whole answer. Any status is a success;
// only a failure before a complete answer is an error.
HttpResult http_send(const HttpRequest& request);

// The error as a plain Result error (its message), for callers that do not
// map the kinds themselves.
base::Error to_error(const HttpError& error);

}  // namespace zelqa::net
