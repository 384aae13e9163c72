// The readers of the hub's sign-in and account replies, on any reply body the
// strict reader takes: a user that reads has a canonical id and a known role
// and reads again unchanged from its own record; token lifetimes that read lie
// after now and have a date-time text of their own (the session file and the
// page show them); a refusal always becomes one coded error answer.
#include <cstddef>
#include <cstdint>

#include "account/hub_account_call.h"
#include "account/hub_client.h"
#include "account/renewal.h"
#include "base/json_strict.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "fuzz_check.h"

namespace {

using namespace zelqa;
using nlohmann::json;

// A fixed "now" in 2023, so the check of "after now" is exercised both ways.
constexpr std::uint64_t kNow = 1'700'000'000;

void check_user(const json& reply) {
  const json& member = reply.is_object() && reply.contains("user") ? reply["user"] : reply;
  const auto user = account::parse_hub_user(member);
  if (!user) return;
  const auto id = base::Uuid::parse(user->id);
  ZELQA_FUZZ_CHECK(id && id->to_string() == user->id, "a user's id is a UUID in canonical form");
  ZELQA_FUZZ_CHECK(user->role == "user" || user->role == "admin" || user->role == "guest" ||
                       user->role == "researcher",
                   "a user's role is a known one");
  ZELQA_FUZZ_CHECK(!base::is_blank(user->username), "a user has a name");
  const auto again = account::parse_hub_user(json::parse(records::user_to_json(*user).dump()));
  ZELQA_FUZZ_CHECK(again && *again == *user, "a user's own record reads back unchanged");
}

void check_time(std::uint64_t seconds) {
  ZELQA_FUZZ_CHECK(seconds > kNow, "an expiry lies after now");
  const auto text = base::format_rfc3339(static_cast<std::int64_t>(seconds));
  const auto again = base::parse_rfc3339(text);
  ZELQA_FUZZ_CHECK(again && static_cast<std::uint64_t>(*again) == seconds,
                   "an expiry has a text of its own");
}

void check_lifetimes(const json& reply) {
  for (const bool required : {false, true}) {
    const auto parsed = account::parse_refresh_response(reply, kNow, required);
    if (!parsed) continue;
    ZELQA_FUZZ_CHECK(parsed->refresh_token == reply["refresh_token"].get<std::string>(),
                     "the refresh token is taken as received");
    ZELQA_FUZZ_CHECK(!base::is_blank(parsed->refresh_token) &&
                         parsed->refresh_token.size() <= account::kMaxTokenBytes,
                     "a refresh token is neither blank nor over-long");
    ZELQA_FUZZ_CHECK(!required || parsed->refresh_expires_at.has_value(),
                     "a required expiry is there");
    if (parsed->refresh_expires_at) check_time(*parsed->refresh_expires_at);
    if (parsed->token_expires_at) check_time(*parsed->token_expires_at);
    const auto lifetimes = account::token_lifetimes(*parsed, kNow);
    ZELQA_FUZZ_CHECK(lifetimes.refresh_at >= kNow, "renewal is never due before now");
  }
}

void check_refusal(const json& reply) {
  for (const int status : {401, 403, 404, 409, 422, 429, 500}) {
    const json answer = account::hub_account_error(status, reply);
    ZELQA_FUZZ_CHECK(answer.is_object() && answer.value("ok", true) == false,
                     "a refusal answers ok false");
    ZELQA_FUZZ_CHECK(answer["error"]["code"].is_string() && answer["error"]["message"].is_string(),
                     "a refusal carries a code and a text");
    ZELQA_FUZZ_CHECK(
        answer["cooldown"].is_number_unsigned() || answer["cooldown"].is_number_integer(),
        "a refusal carries a cooldown");
    ZELQA_FUZZ_CHECK(answer["cooldown"].get<std::int64_t>() >= 0, "a cooldown is not negative");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = base::parse_json_strict(fuzz::as_text(data, size));
  if (!reply) return 0;
  (void)account::reply_ok(*reply);
  check_user(*reply);
  check_lifetimes(*reply);
  check_refusal(*reply);
  return 0;
}
