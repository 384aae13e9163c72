// The libcurl transport of the HTTP client, built as a module of its own so
// that libcurl and the libraries behind it (OpenSSL, GnuTLS, Kerberos, LDAP,
// libssh2 and more) are mapped only by a process that sends a request.
#include <curl/curl.h>
#include <pthread.h>

#include <cstdio>
#include <string_view>
#include <type_traits>

#include "net/http_transport_module.h"

namespace {

// Global initialisation must happen once before other libcurl calls, whichever thread sends first.
// The once-routine cannot return a value, so its result is kept beside it; a failure is not
// retried and fails each later request too.
pthread_once_t global_init = PTHREAD_ONCE_INIT;
CURLcode global_init_code = CURLE_OK;

void init_curl() { global_init_code = curl_global_init(CURL_GLOBAL_DEFAULT); }

// The bytes carry no terminating NUL; their length is the product. Returning less than that makes
// libcurl end the transfer with CURLE_WRITE_ERROR, which outcome_of reports as stopped.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<ZelqaHttpTransferV2*>(user);
  return t->on_body(t->context, data, size * count);
}

// Called once per header line, status lines included. When redirects are followed, the lines of
// each intermediate response arrive here as well, before those of the final one.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<ZelqaHttpTransferV2*>(user);
  return t->on_header_line(t->context, data, size * count);
}

int outcome_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return kZelqaHttpOk;
    // Both codes mean this side ended the transfer: a callback took too few bytes, or should_stop
    // answered non-zero.
    case CURLE_WRITE_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      return kZelqaHttpStopped;
    case CURLE_OPERATION_TIMEDOUT:
      return kZelqaHttpTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return kZelqaHttpConnect;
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
      return kZelqaHttpTls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_UNKNOWN_OPTION:
      return kZelqaHttpSetup;
    default:
      return kZelqaHttpTransfer;
  }
}

// The multi interface drives the same transfer in steps, so that the caller's
// stop question is asked between them and at least every stop_poll_ms while
// the peer is silent; curl_easy_perform would only come back at the end.
CURLcode perform_stoppable(ZelqaHttpTransferV2* t, CURL* e) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_FAILED_INIT;
  }
  CURLcode code = CURLE_OK;
  for (;;) {
    // Asked before the first step too, so a request already cancelled sends nothing.
    if (t->should_stop(t->context) != 0) {
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    // With a single handle, zero running means the transfer is over. Its result comes only through
    // the message queue; without reading it, a failed transfer would be reported as CURLE_OK.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      break;
    }
    // Wakes on the socket, on curl's own timers (its time-outs) or after the poll interval.
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(t->stop_poll_ms), nullptr) !=
        CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  // The easy handle is detached before the multi handle goes, and stays the caller's to read and
  // clean up.
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);
  return code;
}

int fail_setup(ZelqaHttpTransferV2* t, const char* message) {
  std::snprintf(t->message, sizeof t->message, "%s", message);
  return kZelqaHttpSetup;
}

// The header list is built through the caller's pointer, so the caller can free it on every
// return, early ones included.
int perform(ZelqaHttpTransferV2* t, CURL* e, curl_slist** headers) {
  for (size_t i = 0; i < t->header_line_count; ++i) {
    curl_slist* next = curl_slist_append(*headers, t->header_lines[i]);
    // A failed append leaves the old list intact, so the pointer is replaced only after this
    // check; otherwise the lines already added would leak.
    if (next == nullptr) return fail_setup(t, "out of memory");
    *headers = next;
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  bool set_ok = true;
  // Failures are gathered and checked once, before anything is sent. The value passes through a
  // variadic call, so numeric options need a long, hence 1L rather than 1.
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(e, option, value) != CURLE_OK) set_ok = false;
  };
  set(CURLOPT_URL, t->url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(t));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(t));
  set(CURLOPT_TIMEOUT_MS, t->total_timeout_ms);
  // Left unset, libcurl's own default connect limit applies.
  if (t->connect_timeout_ms > 0) set(CURLOPT_CONNECTTIMEOUT_MS, t->connect_timeout_ms);
  set(CURLOPT_ACCEPT_ENCODING, "");
  if (!t->use_proxy) {
    // An empty proxy setting also overrides the environment's.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  // An eleventh redirect ends the request with an error that outcome_of reports as
  // kZelqaHttpTransfer.
  if (t->follow_redirects) {
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    set(CURLOPT_FOLLOWLOCATION, 0L);
  }
  const std::string_view method(t->method);
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || t->has_body) {
    // The body options below would turn other methods into POST, so their word is set explicitly,
    // even for a GET with a body. POST is left out because a custom word would be repeated after a
    // redirect that should become a GET.
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, t->method);
  }
  // libcurl does not copy the body, so it must stay valid until the transfer ends. The explicit
  // size lets NUL bytes through, and "" replaces a possible null pointer, which would make libcurl
  // ask a read callback for data.
  if (t->has_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_size));
    set(CURLOPT_POSTFIELDS, t->body_size > 0 ? t->body : "");
  } else if (method == "POST") {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (*headers != nullptr) set(CURLOPT_HTTPHEADER, *headers);
  if (!set_ok) return fail_setup(t, "cannot configure the HTTP client");

  const CURLcode code = t->should_stop != nullptr && t->stop_poll_ms > 0 ? perform_stoppable(t, e)
                                                                         : curl_easy_perform(e);
  // Read even after a failure: a time-out in the middle of a body can still report 200, and no
  // response at all leaves 0. A 404 is an ordinary kZelqaHttpOk outcome.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t->status = status;
  if (code != CURLE_OK) {
    std::snprintf(t->message, sizeof t->message, "%s%s%s", curl_easy_strerror(code),
                  error_text[0] != '\0' ? ": " : "", error_text);
  }
  return outcome_of(code);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int zelqa_http_perform_v2(
    ZelqaHttpTransferV2* transfer) {
  // Cleared first, so a failure before sending leaves no values from an earlier use of the struct.
  transfer->status = 0;
  transfer->message[0] = '\0';
  pthread_once(&global_init, &init_curl);
  if (global_init_code != CURLE_OK) return fail_setup(transfer, "cannot initialise libcurl");
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail_setup(transfer, "cannot create an HTTP client");
  curl_slist* headers = nullptr;
  const int outcome = perform(transfer, easy, &headers);
  // The handle refers to the header list without owning it, so the handle goes first.
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  return outcome;
}

// The entry has exactly the type the caller looks it up as.
static_assert(std::is_same_v<decltype(&zelqa_http_perform_v2), ZelqaHttpPerformV2Fn>);
