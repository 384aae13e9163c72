// The agent RPC client's readers, on any bytes: an answer body that reads
// gives the `value` of an `ok` result (null without one) or fails with its
// `error` as JSON text or "rpc failed"; the agent's cookie is the first
// "dsh-auth-" Set-Cookie value cut to its name and value; the origin of an
// address is its beginning up to the path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/rpc/dsh_rpc_client.h"
#include "base/json_strict.h"
#include "fuzz_check.h"

namespace {

using namespace zelqa;
using nlohmann::json;

void check_body(std::string_view text) {
  const auto body = base::parse_json_strict(text);
  if (!body) return;
  const auto outcome = agent::rpc::reduce_dsh_answer(*body);
  const json& result = body->is_object() && body->contains("result") ? (*body)["result"] : *body;
  const bool ok = result.is_object() && result.contains("ok") && result["ok"] == true;
  if (ok) {
    ZELQA_FUZZ_CHECK(outcome.has_value(), "an ok result is a success");
    ZELQA_FUZZ_CHECK(*outcome == (result.contains("value") ? result["value"] : json(nullptr)),
                     "the success is the result's value");
    return;
  }
  ZELQA_FUZZ_CHECK(!outcome.has_value(), "any other result is a failure");
  const std::string& message = outcome.error().message;
  if (result.is_object() && result.contains("error")) {
    ZELQA_FUZZ_CHECK(json::parse(message) == result["error"],
                     "the failure is the result's error as JSON text");
  } else {
    ZELQA_FUZZ_CHECK(message == agent::rpc::kRpcFailedText,
                     "a result without an error fails with rpc failed");
  }
}

void check_cookie(std::string_view text) {
  std::vector<std::string> values;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    values.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto found = agent::rpc::find_dsh_auth_cookie(values);
  if (!found) {
    for (const auto& value : values)
      ZELQA_FUZZ_CHECK(!value.starts_with("dsh-auth-"), "no agent cookie is missed");
    return;
  }
  ZELQA_FUZZ_CHECK(found->starts_with("dsh-auth-"), "the agent's cookie is a dsh-auth- one");
  const std::string pair = agent::rpc::set_cookie_pair(*found);
  ZELQA_FUZZ_CHECK(pair.starts_with("dsh-auth-"), "the pair keeps the cookie's name");
  ZELQA_FUZZ_CHECK(pair.find(';') == std::string::npos, "the pair holds no attribute");
  ZELQA_FUZZ_CHECK(found->starts_with(pair), "the pair is the value's beginning");
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  ZELQA_FUZZ_CHECK(kBlank.find(pair.back()) == std::string_view::npos, "the pair ends in no blank");
}

void check_origin(std::string_view url) {
  const std::string origin = agent::rpc::url_origin(url);
  ZELQA_FUZZ_CHECK(url.starts_with(origin), "the origin is the address's beginning");
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string::npos) {
    ZELQA_FUZZ_CHECK(!origin.ends_with('/'), "an origin ends in no slash");
    return;
  }
  ZELQA_FUZZ_CHECK(origin.find_first_of("/?#", scheme_end + 3) == std::string::npos,
                   "the origin holds no path, query or fragment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  check_body(text);
  check_cookie(text);
  check_origin(text);
  return 0;
}
