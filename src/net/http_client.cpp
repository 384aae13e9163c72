#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace zelqa::net {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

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
    if (u <= 0x20 || u >= 0x7f || c == ':') return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool stopped_after_headers = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t->response.body.size() + bytes > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx or a followed redirect).
    t->response.headers.clear();
    t->response.body.clear();
    auto space = line.find(' ');
    t->response.status = 0;
    if (space != std::string_view::npos) {
      int status = 0;
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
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
    if (t->request->skip_error_body && !interim && !success && !followed) {
      t->stopped_after_headers = true;
      return 0;  // the body is not wanted: stop here
    }
    return bytes;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(trim_http_space(line.substr(0, colon))),
                                     std::string(trim_http_space(line.substr(colon + 1))));
  }
  return bytes;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpErrorKind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return HttpErrorKind::tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_UNKNOWN_OPTION:
      return HttpErrorKind::setup;
    default:
      return HttpErrorKind::transfer;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::unexpected<HttpError> setup_error(std::string message) {
  return std::unexpected(HttpError{HttpErrorKind::setup, std::move(message)});
}

}  // namespace

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

base::Error to_error(const HttpError& error) { return base::Error{error.message}; }

HttpResult http_send(const HttpRequest& request) {
  global_init_once();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return setup_error("cannot create an HTTP client");
  CURL* e = easy.get();

  if (request.method.empty()) return setup_error("empty HTTP method");
  for (char c : request.method) {
    if (!(c >= 'A' && c <= 'Z')) return setup_error("bad HTTP method");
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_line = [&](const std::string& line) -> bool {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (!header_is_sendable(name, value)) return setup_error("header cannot be sent: " + name);
    if (equals_ignoring_case(name, "Content-Type")) has_content_type = true;
    // curl sends "Name;" as a header with an empty value.
    if (!add_line(value.empty() ? name + ";" : name + ": " + value)) return setup_error("out of memory");
  }
  if (request.body) {
    // No guessed form type and no waiting for "100 Continue".
    if (!has_content_type && !add_line("Content-Type:")) return setup_error("out of memory");
    if (!add_line("Expect:")) return setup_error("out of memory");
  }

  Transfer transfer;
  transfer.request = &request;
  char error_text[CURL_ERROR_SIZE] = {0};

  bool set_ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(e, option, value) != CURLE_OK) set_ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  if (request.connect_timeout.count() > 0) {
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  set(CURLOPT_ACCEPT_ENCODING, "");
  if (!request.use_proxy) {
    // An empty proxy setting also overrides the environment's.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  if (request.follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    set(CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (headers) set(CURLOPT_HTTPHEADER, headers.get());
  if (!set_ok) return setup_error("cannot configure the HTTP client");

  CURLcode code = curl_easy_perform(e);
  if (code == CURLE_WRITE_ERROR && transfer.stopped_after_headers) code = CURLE_OK;
  if (code != CURLE_OK) {
    if (transfer.too_large) {
      return std::unexpected(HttpError{HttpErrorKind::too_large, "response body too large"});
    }
    std::string message = curl_easy_strerror(code);
    if (error_text[0] != '\0') message += std::string(": ") + error_text;
    return std::unexpected(HttpError{kind_of(code), std::move(message)});
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = static_cast<int>(status);
  if (transfer.stopped_after_headers) transfer.response.body.clear();
  return std::move(transfer.response);
}

}  // namespace zelqa::net
