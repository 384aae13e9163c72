// The program's client of the agent shell's RPC: one POST per call to
// "<origin>/api/<method>" with a "client-request" envelope, authenticated by
// the "dsh-auth-" cookie that the agent's page hands out. The cookie is kept
// per origin for the life of the process and renewed once when the agent
// answers 401. Every call blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/launch/runtime.h"
#include "base/result.h"
#include "net/http_client.h"

namespace zelqa::agent::rpc {

inline constexpr std::string_view kDshNotRunningText = "dsh 未运行";
inline constexpr std::string_view kRpcFailedText = "rpc failed";

// The argument key of every call but the agent's "session/list".
inline constexpr std::string_view kRequestKey = "request";
inline constexpr std::string_view kSessionListKey = "_request";

inline constexpr std::chrono::milliseconds kDshRpcTimeout{30000};
inline constexpr std::chrono::milliseconds kDshCookieTimeout{10000};

// The agent's address as its status holds it, whatever the state; "dsh 未运行"
// when the status holds none.
base::Result<std::string> running_dsh_url(const launch::DshRuntime& runtime);

// Scheme, "://" and authority of a URL; a text without "://" loses only its
// trailing slashes.
std::string url_origin(std::string_view url);

// The first header value that begins with "dsh-auth-".
std::optional<std::string> find_dsh_auth_cookie(const std::vector<std::string>& values);

// The "name=value" of a Set-Cookie value: up to its first ";", blanks trimmed.
std::string set_cookie_pair(std::string_view value);

// The cookie ("name=value") of the URL's origin: the cached one unless
// `force`, else fetched with a GET of the URL itself. Nothing when the fetch
// fails or hands out no "dsh-auth-" cookie; the cache then stays as it was.
std::optional<std::string> dsh_cookie(const std::string& url, bool force);

// One POST of `envelope` to `endpoint`, written in its members' order; any
// answer is an outcome, only a failure before a whole answer is an error.
net::HttpResult dsh_post_json(const std::string& endpoint, const nlohmann::ordered_json& envelope,
                              const std::optional<std::string>& cookie);

// The outcome of a successful answer's body: its `result` member when it has
// one, else the body; `ok` true gives `value` (null without one), else
// `error` as compact JSON, else "rpc failed".
base::Result<nlohmann::json> reduce_dsh_answer(const nlohmann::json& body);

// One call of the agent method `method` (unchanged) with `params` under
// `argument_key`.
base::Result<nlohmann::json> dsh_rpc_call(const std::string& url, std::string_view method,
                                          std::string_view argument_key, nlohmann::json params);

}  // namespace zelqa::agent::rpc
