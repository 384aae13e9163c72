#include "records/hub_account.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/json_strict.h"

namespace zelqa::records {
namespace {

using json = nlohmann::json;
using base::fail;
using base::Result;

// Where the fields of one record are read from: an object by key, or an array
// by position in record order.
class Fields {
 public:
  static Result<Fields> open(const json& value, std::string_view record,
                             std::span<const std::string_view> names, std::size_t required) {
    if (value.is_object()) return Fields(value, names);
    if (value.is_array()) {
      if (value.size() < required || value.size() > names.size()) {
        if (required == names.size()) {
          return fail(fmt::format("{} as an array needs exactly {} values, not {}", record,
                                  names.size(), value.size()));
        }
        return fail(fmt::format("{} as an array needs {} to {} values, not {}", record, required,
                                names.size(), value.size()));
      }
      return Fields(value, names);
    }
    return fail(fmt::format("{} must be a JSON object or array", record));
  }

  // The field's value, or nullptr when it is missing.
  const json* find(std::size_t index) const {
    if (value_->is_array()) return index < value_->size() ? &(*value_)[index] : nullptr;
    auto it = value_->find(names_[index]);
    return it == value_->end() ? nullptr : &*it;
  }

  std::string_view name(std::size_t index) const { return names_[index]; }

  Result<const json*> required(std::size_t index) const {
    const json* v = find(index);
    if (v == nullptr) return fail(fmt::format("missing field `{}`", name(index)));
    return v;
  }

  Result<std::string> text(std::size_t index) const {
    TRY_ASSIGN(const json* v, required(index));
    return as_text(index, *v);
  }

  Result<std::string> text_or(std::size_t index, std::string fallback) const {
    const json* v = find(index);
    if (v == nullptr) return fallback;
    return as_text(index, *v);
  }

  // Null and a missing key both mean absent.
  Result<std::optional<std::string>> optional_text(std::size_t index) const {
    const json* v = find(index);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    TRY_ASSIGN(auto s, as_text(index, *v));
    return std::optional<std::string>(std::move(s));
  }

  Result<std::uint64_t> seconds_or(std::size_t index, std::uint64_t fallback) const {
    const json* v = find(index);
    if (v == nullptr) return fallback;
    return as_seconds(index, *v);
  }

  Result<std::optional<std::uint64_t>> optional_seconds(std::size_t index) const {
    const json* v = find(index);
    if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
    TRY_ASSIGN(auto n, as_seconds(index, *v));
    return std::optional<std::uint64_t>(n);
  }

  Result<bool> boolean_or(std::size_t index, bool fallback) const {
    const json* v = find(index);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) return wrong_type(index, "a boolean");
    return v->get<bool>();
  }

  Result<std::vector<std::string>> text_list(std::size_t index) const {
    TRY_ASSIGN(const json* v, required(index));
    if (!v->is_array()) return wrong_type(index, "an array of strings");
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const json& item : *v) {
      if (!item.is_string()) return wrong_type(index, "an array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  Fields(const json& value, std::span<const std::string_view> names) : value_(&value), names_(names) {}

  std::unexpected<base::Error> wrong_type(std::size_t index, std::string_view expected) const {
    return fail(fmt::format("invalid type for `{}`: expected {}", name(index), expected));
  }

  Result<std::string> as_text(std::size_t index, const json& v) const {
    if (!v.is_string()) return wrong_type(index, "a string");
    return v.get<std::string>();
  }

  // Whole Unix seconds: a JSON integer from 0 to 2^64 - 1, nothing else.
  Result<std::uint64_t> as_seconds(std::size_t index, const json& v) const {
    auto n = base::json_integer<std::uint64_t>(v);
    if (!n) return wrong_type(index, "an unsigned 64-bit integer");
    return *n;
  }

  const json* value_;
  std::span<const std::string_view> names_;
};

constexpr std::array<std::string_view, 4> kUserFields = {"id", "username", "role", "authorizations"};
constexpr std::array<std::string_view, 11> kSessionFields = {
    "hub",           "token",          "user",       "refresh_token",
    "refresh_expires_at", "restart_nonce", "resume_on_reopen", "session_epoch",
    "refresh_at",    "expires_at",     "refresh_failure"};
constexpr std::array<std::string_view, 2> kRememberedFields = {"username", "password"};

template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Compact text, refusing (never replacing) bytes that are not UTF-8.
Result<std::string> dump_compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return fail("the record holds text that is not valid UTF-8");
  }
}

}  // namespace

nlohmann::ordered_json user_to_json(const User& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id;
  out["username"] = user.username;
  out["role"] = user.role;
  out["authorizations"] = user.authorizations;
  return out;
}

Result<User> user_from_json(const json& value) {
  TRY_ASSIGN(auto f, Fields::open(value, "user", kUserFields, kUserFields.size()));
  User user;
  TRY_ASSIGN(user.id, f.text(0));
  TRY_ASSIGN(user.username, f.text(1));
  TRY_ASSIGN(user.role, f.text(2));
  TRY_ASSIGN(user.authorizations, f.text_list(3));
  return user;
}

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
  return dump_compact(out);
}

Result<Session> session_from_json(const json& value) {
  TRY_ASSIGN(auto f, Fields::open(value, "session", kSessionFields, 3));
  Session s;
  TRY_ASSIGN(s.hub, f.text(0));
  TRY_ASSIGN(s.token, f.text(1));
  TRY_ASSIGN(const json* user, f.required(2));
  auto parsed_user = user_from_json(*user);
  if (!parsed_user) return fail("field `user`: " + parsed_user.error().message);
  s.user = std::move(*parsed_user);
  TRY_ASSIGN(s.refresh_token, f.text_or(3, ""));
  TRY_ASSIGN(s.refresh_expires_at, f.optional_seconds(4));
  TRY_ASSIGN(s.restart_nonce, f.optional_text(5));
  TRY_ASSIGN(s.resume_on_reopen, f.boolean_or(6, false));
  TRY_ASSIGN(s.session_epoch, f.optional_text(7));
  TRY_ASSIGN(s.refresh_at, f.seconds_or(8, 0));
  TRY_ASSIGN(s.expires_at, f.seconds_or(9, 0));
  TRY_ASSIGN(s.refresh_failure, f.optional_text(10));
  return s;
}

Result<Session> session_from_text(std::string_view text) {
  TRY_ASSIGN(auto value, base::parse_json_strict(text));
  return session_from_json(value);
}

Result<std::string> remembered_login_to_text(const RememberedLogin& login) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["username"] = login.username;
  out["password"] = login.password;
  return dump_compact(out);
}

Result<RememberedLogin> remembered_login_from_text(std::string_view text) {
  TRY_ASSIGN(auto value, base::parse_json_strict(text));
  TRY_ASSIGN(auto f, Fields::open(value, "remembered login", kRememberedFields, kRememberedFields.size()));
  RememberedLogin login;
  TRY_ASSIGN(login.username, f.text(0));
  TRY_ASSIGN(login.password, f.text(1));
  return login;
}

}  // namespace zelqa::records
