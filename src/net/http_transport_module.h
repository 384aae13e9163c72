// The contract between http_client.cpp and libzelqa_http_curl.so, the libcurl
// transport that only a process sending a request loads. Plain C only: the
// module keeps its own C++ runtime, so no C++ object, allocation or exception
// crosses. The caller checks and formats the request; the module drives
// libcurl and hands every header line and body piece back through callbacks,
// which copy them on the caller's side.
#pragma once

#include <stddef.h>

extern "C" {

// Receives `size` bytes valid only during the call. Returning anything but
// `size` stops the transfer (kZelqaHttpStopped).
typedef size_t (*ZelqaHttpDataFn)(void* context, const char* data, size_t size);

// Asked before each step of the transfer; a nonzero answer stops it at once
// (kZelqaHttpStopped).
typedef int (*ZelqaHttpStopFn)(void* context);

enum ZelqaHttpOutcome {
  kZelqaHttpOk = 0,
  kZelqaHttpSetup = 1,  // the request or the client could not be built
  kZelqaHttpTimeout = 2,
  kZelqaHttpConnect = 3,  // name resolution or the connection failed
  kZelqaHttpTls = 4,
  kZelqaHttpTransfer = 5,  // the connection broke or the answer was not HTTP
  kZelqaHttpStopped = 6,   // a callback stopped the transfer
};

struct ZelqaHttpTransferV2 {
  // In; every text is NUL-terminated.
  const char* method;  // upper case, already checked
  const char* url;
  const char* const* header_lines;  // "Name: value", "Name;" or "Name:", already checked
  size_t header_line_count;
  const char* body;  // sent when has_body, also when empty
  size_t body_size;
  int has_body;
  long total_timeout_ms;
  long connect_timeout_ms;  // 0: only the total time-out
  int use_proxy;
  int follow_redirects;  // at most 10, http and https only
  void* context;
  ZelqaHttpDataFn on_header_line;  // each raw header line of each answer
  ZelqaHttpDataFn on_body;
  // May be NULL. When set, the transfer wakes at least every stop_poll_ms
  // (above 0) to ask it, also while nothing arrives.
  ZelqaHttpStopFn should_stop;
  long stop_poll_ms;
  // Out.
  long status;        // of the final answer, when kZelqaHttpOk
  char message[512];  // NUL-terminated English text for logs, on failure
};

// The module's one entry: performs one transfer and returns its ZelqaHttpOutcome.
typedef int (*ZelqaHttpPerformV2Fn)(ZelqaHttpTransferV2* transfer);

}  // extern "C"

namespace zelqa::net {

inline constexpr const char* kHttpTransportModuleFileName = "libzelqa_http_curl.so";
inline constexpr const char* kHttpPerformV2Symbol = "zelqa_http_perform_v2";

}  // namespace zelqa::net
