/*
 * Converts users, sessions and remembered logins between structs and JSON. Reading text parses it
 * strictly, checks the value against a record shape and then reads field by field, where the first
 * failure ends the read. Writing fills an ordered object and has record_text serialise it. The
 * field names appear in the shape lists, the readers and the writers, and these must agree, or a
 * record written here could not be read back.
 */
#include "records/hub_account.h"

#include <array>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "records/detail/record_text.h"

namespace zelqa::records {
namespace {

using json = nlohmann::json;
using base::fail;
using base::Result;

constexpr std::array<std::string_view, 4> kUserFields = {"id", "username", "role", "authorizations"};
constexpr std::array<std::string_view, 11> kSessionFields = {
    "hub",           "token",          "user",       "refresh_token",
    "refresh_expires_at", "restart_nonce", "resume_on_reopen", "session_epoch",
    "refresh_at",    "expires_at",     "refresh_failure"};
constexpr std::array<std::string_view, 2> kRememberedFields = {"username", "password"};

constexpr base::RecordShape kUserShape{"user", kUserFields, kUserFields.size()};
// The 3 matches the leading names hub, token and user, the ones read_session treats as required.
// The other two shapes use their full size because their readers require every field.
constexpr base::RecordShape kSessionShape{"session", kSessionFields, 3};
constexpr base::RecordShape kRememberedShape{"remembered login", kRememberedFields, kRememberedFields.size()};

// Whole Unix seconds: a JSON integer from 0 to 2^64 - 1, nothing else.
constexpr auto read_seconds = base::read_integer<std::uint64_t>;

base::FieldResult<User> read_user(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kUserShape));
  // Wraps the list reader with its element reader, so that it can be passed to required() like a
  // reader of a single value.
  const auto text_list = [](const json& v) { return base::read_list(v, base::read_string); };
  User user;
  TRY_ASSIGN(user.id, f.required("id", base::read_string));
  TRY_ASSIGN(user.username, f.required("username", base::read_string));
  TRY_ASSIGN(user.role, f.required("role", base::read_string));
  TRY_ASSIGN(user.authorizations, f.required("authorizations", text_list));
  return user;
}

// Required fields have no fallback, or_default fields name theirs (an empty text, false or 0), and
// nullable ones fill an optional, which keeps "not set" apart from an empty text or 0.
base::FieldResult<Session> read_session(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kSessionShape));
  Session s;
  TRY_ASSIGN(s.hub, f.required("hub", base::read_string));
  TRY_ASSIGN(s.token, f.required("token", base::read_string));
  // The nested user goes through its own reader, so a faulty user makes the whole session fail.
  TRY_ASSIGN(s.user, f.required("user", read_user));
  TRY_ASSIGN(s.refresh_token, f.or_default("refresh_token", base::read_string, ""));
  TRY_ASSIGN(s.refresh_expires_at, f.nullable("refresh_expires_at", read_seconds));
  TRY_ASSIGN(s.restart_nonce, f.nullable("restart_nonce", base::read_string));
  TRY_ASSIGN(s.resume_on_reopen, f.or_default("resume_on_reopen", base::read_bool, false));
  TRY_ASSIGN(s.session_epoch, f.nullable("session_epoch", base::read_string));
  TRY_ASSIGN(s.refresh_at, f.or_default("refresh_at", read_seconds, 0));
  TRY_ASSIGN(s.expires_at, f.or_default("expires_at", read_seconds, 0));
  TRY_ASSIGN(s.refresh_failure, f.nullable("refresh_failure", base::read_string));
  return s;
}

base::FieldResult<RememberedLogin> read_remembered_login(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kRememberedShape));
  RememberedLogin login;
  TRY_ASSIGN(login.username, f.required("username", base::read_string));
  TRY_ASSIGN(login.password, f.required("password", base::read_string));
  return login;
}

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  // An empty optional becomes an explicit null instead of a left-out key. Both branches name the
  // type because the conditional needs a common one.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order in the text.
nlohmann::ordered_json user_to_json(const User& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id;
  out["username"] = user.username;
  out["role"] = user.role;
  out["authorizations"] = user.authorizations;
  return out;
}

Result<User> user_from_json(const json& value) {
  return base::to_result(read_user(value));
}

// All eleven members are written, even when unset: a session without a refresh expiry has
// "refresh_expires_at":null, and a zero refresh_at is written as 0. The default indent makes the
// text compact.
Result<std::string> session_to_text(const Session& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hub"] = s.hub;
  out["token"] = s.token;
  out["user"] = user_to_json(s.user);
  out["refresh_token"] = s.refresh_token;
  out["refresh_expires_at"] = optional_json(s.refresh_expires_at);
  out["restart_nonce"] = optional_json(s.restart_nonce);
  out["resume_on_reopen"] = s.resume_on_reopen;
  out["session_epoch"] = optional_json(s.session_epoch);
  out["refresh_at"] = s.refresh_at;
  out["expires_at"] = s.expires_at;
  out["refresh_failure"] = optional_json(s.refresh_failure);
  return detail::record_text(out);
}

Result<Session> session_from_json(const json& value) {
  return base::to_result(read_session(value));
}

// A syntax error ends here; a well-formed text with wrong fields fails in session_from_json
// instead.
Result<Session> session_from_text(std::string_view text) {
  TRY_ASSIGN(auto value, base::parse_json_strict(text));
  return session_from_json(value);
}

// Both members are written even when empty, since the reader requires both.
nlohmann::ordered_json remembered_login_to_json(const RememberedLogin& login) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["username"] = login.username;
  out["password"] = login.password;
  return out;
}

// Fails when a member is not valid UTF-8: a password containing the byte 0xFF gives an error, not
// an altered record.
Result<std::string> remembered_login_to_text(const RememberedLogin& login) {
  return detail::record_text(remembered_login_to_json(login));
}

Result<RememberedLogin> remembered_login_from_text(std::string_view text) {
  TRY_ASSIGN(auto value, base::parse_json_strict(text));
  return base::to_result(read_remembered_login(value));
}

}  // namespace zelqa::records
