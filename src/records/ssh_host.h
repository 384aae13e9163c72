// The user's own SSH servers as "ssh/hosts.json" and the server commands carry
// them: `Host`, one registered server (never holding a secret), and `Draft`,
// what the server editor sends on a save. Keys, order and nulls are fixed
// here; the registry decides when they are read and written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"

namespace zelqa::records {

struct Host {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::optional<std::string> worker_node_id;
  std::string auth;  // "password" or "key"
  bool selected = false;
  std::optional<std::string> fingerprint;
  std::optional<std::string> host_key;

  friend bool operator==(const Host&, const Host&) = default;
};

struct Draft {
  std::optional<std::string> id;  // none: a new server
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string auth;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;

  friend bool operator==(const Draft&, const Draft&) = default;
};

// Reads a `Host` from an object (unknown keys skipped, a missing or null
// optional key read as none) or from an array of exactly its ten values in key
// order. A key given twice, a value of the wrong type and a port outside
// 0..65535 are refused; the error names the field.
base::FieldResult<Host> read_host(const nlohmann::json& value);
// All ten keys in record order, none as null.
nlohmann::ordered_json host_to_json(const Host& host);
// The list as a JSON array of `Host` objects (the command answers).
nlohmann::ordered_json hosts_to_json(std::span<const Host> hosts);

// The text of "hosts.json": the array indented by two spaces a level, no line
// feed at the end; an empty list is "[]". Fails only for text that is not UTF-8.
base::Result<std::string> hosts_to_text(std::span<const Host> hosts);
// Reads "hosts.json": exactly one JSON array of `Host` records, only white
// space after it. The error names the first bad field.
base::Result<std::vector<Host>> hosts_from_text(std::string_view text);

// Reads a `Draft` (the `draft` argument of a save) from an object or from an
// array of exactly its nine values; like `read_host` otherwise.
base::FieldResult<Draft> read_draft(const nlohmann::json& value);

}  // namespace zelqa::records
