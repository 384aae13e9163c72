/*
 * Carries one method call to the agent over HTTP and turns the answer into a value or an error
 * text. The call wraps its parameters in an envelope, takes the cookie for the address's origin,
 * posts, and on a 401 posts once more with a newly fetched cookie before the body is reduced. The
 * cookie cache is shared by all threads, and since network waits happen outside its lock, a slow
 * agent doesn't hold up calls that find their cookie cached.
 */
#include "agent/rpc/dsh_rpc_client.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/json_strict.h"
#include "base/uuid.h"

namespace zelqa::agent::rpc {

namespace {

// Origin -> cookie. Entries are only added or replaced; the lock is held for
// one look-up or one insertion, never across a fetch.
struct CookieCache {
  // Guards `cookies`; callers copy an entry out before they release it.
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> cookies;
};

CookieCache& dsh_cookie_cache() {
  // The cache is never destroyed, so a call still running on another thread while the process
  // exits finds a live mutex and map.
  static CookieCache* cache = new CookieCache();
  return *cache;
}

std::string trim(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return std::string(text.substr(first, last - first + 1));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only and ignores the locale, which is enough for header names.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> running_dsh_url(const launch::DshRuntime& runtime) {
  auto url = runtime.status().url;
  if (!url) return base::fail(std::string(kDshNotRunningText));
  return std::move(*url);
}

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
  }
  const auto authority = scheme_end + 3;
  // The search starts behind "://", whose own slashes would otherwise match. With "http",
  // `scheme_end` is 4 and the authority starts at 7. Without a path, `end` is npos and the whole
  // text is kept.
  const auto end = url.find_first_of("/?#", authority);
  return std::string(url.substr(0, end));
}

std::optional<std::string> find_dsh_auth_cookie(const std::vector<std::string>& values) {
  for (const auto& value : values) {
    if (value.starts_with("dsh-auth-")) return value;
  }
  return std::nullopt;
}

// "dsh-auth-x=1; Path=/" gives "dsh-auth-x=1". Without a ";" `find` gives npos, and the whole
// value is used.
std::string set_cookie_pair(std::string_view value) { return trim(value.substr(0, value.find(';'))); }

// Two threads that both miss the cache may both fetch; the later insertion wins, and each returns
// the cookie it fetched itself.
std::optional<std::string> dsh_cookie(const std::string& url, bool force) {
  const std::string origin = url_origin(url);
  auto& cache = dsh_cookie_cache();
  if (!force) {
    std::lock_guard lock(cache.mutex);
    if (const auto found = cache.cookies.find(origin); found != cache.cookies.end()) return found->second;
  }
  net::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.total_timeout = kDshCookieTimeout;
  // The agent is on the loopback; a proxy from the environment must not see it.
  request.use_proxy = false;
  const auto answer = net::http_send(request);
  if (!answer) return std::nullopt;
  std::vector<std::string> values;
  for (const auto& [name, value] : answer->headers) {
    // An answer may carry several Set-Cookie headers, in whatever letter case, so all are gathered
    // before one is chosen.
    if (equals_ignoring_case(name, "set-cookie")) values.push_back(value);
  }
  const auto found = find_dsh_auth_cookie(values);
  if (!found) return std::nullopt;
  std::string cookie = set_cookie_pair(*found);
  std::lock_guard lock(cache.mutex);
  cache.cookies.insert_or_assign(origin, cookie);
  return cookie;
}

net::HttpResult dsh_post_json(const std::string& endpoint, const nlohmann::ordered_json& envelope,
                              const std::optional<std::string>& cookie) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = endpoint;
  request.headers.emplace_back("Content-Type", "application/json");
  // Without a cookie the request still goes out, and the agent's status decides what follows.
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw instead.
  request.body = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.total_timeout = kDshRpcTimeout;
  request.use_proxy = false;
  return net::http_send(request);
}

base::Result<nlohmann::json> reduce_dsh_answer(const nlohmann::json& body) {
  const nlohmann::json& result = body.is_object() && body.contains("result") ? body["result"] : body;
  if (!result.is_object()) return base::fail(std::string(kRpcFailedText));
  // Only the boolean `true` counts as success: an `ok` of 1 or "true" falls through to the error
  // branch.
  if (const auto ok = result.find("ok"); ok != result.end() && ok->is_boolean() && ok->get<bool>()) {
    const auto value = result.find("value");
    return value != result.end() ? *value : nlohmann::json(nullptr);
  }
  if (const auto error = result.find("error"); error != result.end()) {
    // The whole member becomes the message, so an error of {"code":5} is reported as the text
    // {"code":5}.
    return base::fail(error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return base::fail(std::string(kRpcFailedText));
}

base::Result<nlohmann::json> dsh_rpc_call(const std::string& url, std::string_view method,
                                          std::string_view argument_key, nlohmann::json params) {
  // The envelope's members in the agent's documented order; the parameters
  // are the caller's value, written as it holds them.
  nlohmann::ordered_json args = nlohmann::ordered_json::object();
  args[std::string(argument_key)] = std::move(params);
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["args"] = std::move(args);
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["type"] = "client-request";
  envelope["rpcId"] = base::new_uuid_text();
  envelope["method"] = std::string(method);
  envelope["payload"] = std::move(payload);
  // The method is part of the path as well as of the envelope: "session/selectModel" is posted to
  // "/api/session/selectModel" on the origin, without the address's own path or query.
  const std::string endpoint = url_origin(url) + "/api/" + std::string(method);
  auto answer = dsh_post_json(endpoint, envelope, dsh_cookie(url, false));
  if (answer && answer->status == 401) {
    // The agent restarted or renewed its cookie: one more try with a fresh
    // one, the same envelope and so the same rpcId.
    answer = dsh_post_json(endpoint, envelope, dsh_cookie(url, true));
  }
  if (!answer) return base::fail(net::to_error(answer.error()).message);
  // A second 401 ends here too, as there is no further retry. Anything below 400 must hold JSON.
  if (answer->status >= 400) {
    return base::fail("HTTP " + std::to_string(answer->status) + ": " + answer->body);
  }
  auto body = base::parse_json_strict(answer->body);
  if (!body) return base::fail("Failed to read JSON: " + body.error().message);
  return reduce_dsh_answer(*body);
}

}  // namespace zelqa::agent::rpc
