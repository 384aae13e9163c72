/*
 * Converts a server's credentials to compact JSON and back, and cuts that text into pieces small
 * enough for one entry. To store, secret_to_text comes first and split_secret_text second; to
 * load, join_secret_pieces must run before secret_from_text. SecretParts is a small record of its
 * own with the same kind of reader and writer. Of the header's three limits, only
 * kSecretPieceBytes is applied here; the other two are left to callers.
 */
#include "records/ssh_secret.h"

#include <array>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "records/detail/record_text.h"

namespace zelqa::records {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kSecretFields = {"password", "privateKey", "passphrase"};
constexpr std::array<std::string_view, 2> kPartsFields = {"revision", "count"};

constexpr base::RecordShape kSecretShape{"Secret", kSecretFields, kSecretFields.size()};
constexpr base::RecordShape kPartsShape{"SecretParts", kPartsFields, kPartsFields.size()};

// Null is refused for all three, so a credential that is not in use has to be present as an empty
// text.
base::FieldResult<Secret> read_secret(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kSecretShape));
  Secret secret;
  TRY_ASSIGN(secret.password, f.required("password", base::read_string));
  TRY_ASSIGN(secret.private_key, f.required("privateKey", base::read_string));
  TRY_ASSIGN(secret.passphrase, f.required("passphrase", base::read_string));
  return secret;
}

base::FieldResult<SecretParts> read_secret_parts(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kPartsShape));
  SecretParts parts;
  TRY_ASSIGN(parts.revision, f.required("revision", base::read_string));
  // A negative number or a fraction is refused, but the value is not compared with
  // kSecretPartsLimit.
  TRY_ASSIGN(parts.count, f.required("count", base::read_integer<std::uint64_t>));
  return parts;
}

}  // namespace

base::Result<std::string> secret_to_text(const Secret& secret) {
  ordered_json out = ordered_json::object();
  out["password"] = secret.password;
  out["privateKey"] = secret.private_key;
  out["passphrase"] = secret.passphrase;
  // Text that is not UTF-8 fails here instead of being replaced, as a replaced byte would change
  // the password or key.
  return detail::record_text(out);
}

base::Result<Secret> secret_from_text(std::string_view text) {
  // If the last piece was lost, the closing brace is gone with it and the parse fails.
  TRY_ASSIGN(const json value, base::parse_json_strict(text));
  return base::to_result(read_secret(value));
}

base::Result<std::string> secret_parts_to_text(const SecretParts& parts) {
  ordered_json out = ordered_json::object();
  out["revision"] = parts.revision;
  out["count"] = parts.count;
  return detail::record_text(out);
}

base::Result<SecretParts> secret_parts_from_text(std::string_view text) {
  TRY_ASSIGN(const json value, base::parse_json_strict(text));
  return base::to_result(read_secret_parts(value));
}

std::string new_secret_revision() {
  // 36 characters with four hyphens; 32 remain.
  std::string text = base::new_uuid_text();
  std::erase(text, '-');
  return text;
}

// The pieces are views into `text`, so its storage must outlive them. 2000 ASCII bytes give 900,
// 900 and 200; a three-byte character starting at offset 899 ends the first piece at 899 bytes and
// opens the second. Valid UTF-8 at kSecretTextLimit gives at most 293 pieces, below
// kSecretPartsLimit.
std::vector<std::string_view> split_secret_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    std::string_view piece = base::utf8_prefix(text, kSecretPieceBytes);
    // Only text that is not UTF-8 can give an empty prefix; it is cut at the
    // limit so that the loop always moves on.
    if (piece.empty()) piece = text.substr(0, kSecretPieceBytes);
    pieces.push_back(piece);
    text.remove_prefix(piece.size());
  }
  return pieces;
}

// Adds no separator and checks nothing: the caller must pass all the pieces in their first order.
std::string join_secret_pieces(std::span<const std::string> pieces) {
  std::string text;
  for (const std::string& piece : pieces) text += piece;
  return text;
}

}  // namespace zelqa::records
