// The hub account records: the signed-in hub session, its user, and the
// remembered login. Their JSON forms are what the credential store holds and
// what the hub and the front end exchange, so keys, order, defaults and nulls
// are fixed here and nowhere else.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::records {

// "When the token expires" when the hub gave no expiry.
inline constexpr std::uint64_t kUnknownExpiry = std::numeric_limits<std::uint64_t>::max();

struct User {
  std::string id;  // a UUID in hyphenated lower-case form once the hub's reply was checked
  std::string username;
  std::string role;  // "admin", "researcher", "user" or "guest"
  std::vector<std::string> authorizations;

  friend bool operator==(const User&, const User&) = default;
};

struct Session {
  std::string hub;
  std::string token;
  User user;
  std::string refresh_token;
  std::optional<std::uint64_t> refresh_expires_at;
  std::optional<std::string> restart_nonce;
  bool resume_on_reopen = false;
  std::optional<std::string> session_epoch;
  std::uint64_t refresh_at = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> refresh_failure;

  friend bool operator==(const Session&, const Session&) = default;
};

struct RememberedLogin {
  std::string username;
  std::string password;

  friend bool operator==(const RememberedLogin&, const RememberedLogin&) = default;
};

// The user as a JSON value with its four keys in record order (for the front
// end and inside the session text).
nlohmann::ordered_json user_to_json(const User& user);
// Reads an object with all four keys (others skipped) or an array of exactly
// the four values. The error names the first fault.
base::Result<User> user_from_json(const nlohmann::json& value);

// Compact JSON with all eleven keys in record order, absent values as null.
// Fails only for text that is not valid UTF-8.
base::Result<std::string> session_to_text(const Session& session);
// Reads one object (`hub`, `token`, `user` required, the rest defaulted, keys
// of other names skipped) or an array of at least the first three values in
// record order. Repeated keys, wrong types and trailing text are refused.
base::Result<Session> session_from_text(std::string_view text);
base::Result<Session> session_from_json(const nlohmann::json& value);

// {"username":…,"password":…} in record order (as `hub_remembered_login`
// answers it), and as compact text, which fails only for invalid UTF-8.
nlohmann::ordered_json remembered_login_to_json(const RememberedLogin& login);
base::Result<std::string> remembered_login_to_text(const RememberedLogin& login);
// Both keys required (others skipped), or an array of exactly the two values.
base::Result<RememberedLogin> remembered_login_from_text(std::string_view text);

}  // namespace zelqa::records
