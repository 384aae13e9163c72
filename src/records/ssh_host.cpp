/*
 * Reads registered servers and editor drafts from JSON, and writes the servers back. A stored list
 * goes from strict parsing through read_list to read_host; the way out runs from host_to_json
 * through hosts_to_json to the text. Reading stops at the first failure, so a caller gets a whole
 * list or an error. Drafts are only read here, and the credentials they may carry have no place in
 * a Host.
 */
#include "records/ssh_host.h"

#include <array>

#include "base/json_strict.h"
#include "records/detail/record_text.h"

namespace zelqa::records {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Position counts in the array form: the sixth value is workerNodeId. The names are repeated in
// read_host and host_to_json, so a renamed key must change in all three.
constexpr std::array<std::string_view, 10> kHostFields = {
    "id", "name", "host", "port", "username", "workerNodeId", "auth", "selected", "fingerprint", "hostKey"};
constexpr std::array<std::string_view, 9> kDraftFields = {
    "id", "name", "host", "port", "username", "auth", "password", "privateKey", "passphrase"};

// The least count equals the number of keys, so an array cannot leave out its tail; a missing
// fingerprint has to stand there as null.
constexpr base::RecordShape kHostShape{"Host", kHostFields, kHostFields.size()};
constexpr base::RecordShape kDraftShape{"Draft", kDraftFields, kDraftFields.size()};

// The target type sets the range: 65535 is read, 65536 and -1 are refused, and 0 passes.
constexpr auto read_port = base::read_integer<std::uint16_t>;

// None becomes null while an empty text stays "", so the two remain distinct after a round trip.
ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Fields are checked in the order below, so when both `name` and `port` have a wrong type, the
// error names `name`. `auth` is accepted as any text.
base::FieldResult<Host> read_host(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kHostShape));
  Host host;
  TRY_ASSIGN(host.id, f.required("id", base::read_string));
  TRY_ASSIGN(host.name, f.required("name", base::read_string));
  TRY_ASSIGN(host.host, f.required("host", base::read_string));
  TRY_ASSIGN(host.port, f.required("port", read_port));
  TRY_ASSIGN(host.username, f.required("username", base::read_string));
  TRY_ASSIGN(host.worker_node_id, f.nullable("workerNodeId", base::read_string));
  TRY_ASSIGN(host.auth, f.required("auth", base::read_string));
  TRY_ASSIGN(host.selected, f.required("selected", base::read_bool));
  TRY_ASSIGN(host.fingerprint, f.nullable("fingerprint", base::read_string));
  TRY_ASSIGN(host.host_key, f.nullable("hostKey", base::read_string));
  return host;
}

ordered_json host_to_json(const Host& host) {
  ordered_json out = ordered_json::object();
  out["id"] = host.id;
  out["name"] = host.name;
  out["host"] = host.host;
  out["port"] = host.port;
  out["username"] = host.username;
  out["workerNodeId"] = optional_json(host.worker_node_id);
  out["auth"] = host.auth;
  out["selected"] = host.selected;
  out["fingerprint"] = optional_json(host.fingerprint);
  out["hostKey"] = optional_json(host.host_key);
  return out;
}

// Starting from an array makes an empty span come out as [] and not as null.
ordered_json hosts_to_json(std::span<const Host> hosts) {
  ordered_json out = ordered_json::array();
  for (const Host& host : hosts) out.push_back(host_to_json(host));
  return out;
}

base::Result<std::string> hosts_to_text(std::span<const Host> hosts) {
  return detail::record_text(hosts_to_json(hosts), 2);
}

// The strict parse marks repeated keys, which lets read_host refuse them; an ordinary parse would
// silently keep one value. A single bad host refuses the whole text.
base::Result<std::vector<Host>> hosts_from_text(std::string_view text) {
  TRY_ASSIGN(const json value, base::parse_json_strict(text));
  return base::to_result(base::read_list(value, read_host));
}

// A missing or null credential is read as none, but "" is read as a present, empty text, so
// callers can tell the two apart.
base::FieldResult<Draft> read_draft(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kDraftShape));
  Draft draft;
  TRY_ASSIGN(draft.id, f.nullable("id", base::read_string));
  TRY_ASSIGN(draft.name, f.required("name", base::read_string));
  TRY_ASSIGN(draft.host, f.required("host", base::read_string));
  TRY_ASSIGN(draft.port, f.required("port", read_port));
  TRY_ASSIGN(draft.username, f.required("username", base::read_string));
  TRY_ASSIGN(draft.auth, f.required("auth", base::read_string));
  TRY_ASSIGN(draft.password, f.nullable("password", base::read_string));
  TRY_ASSIGN(draft.private_key, f.nullable("privateKey", base::read_string));
  TRY_ASSIGN(draft.passphrase, f.nullable("passphrase", base::read_string));
  return draft;
}

}  // namespace zelqa::records
