#include "records/settings.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

namespace zelqa::records {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 7> kMcpKeys = {"name", "transport", "command", "args",
                                                      "url",  "env",       "enabled"};
constexpr std::size_t kMcpFieldCount = kMcpKeys.size();

base::Result<void> wrong_type(std::string_view key, std::string_view expected) {
  return base::fail(fmt::format("`{}` must be {}", key, expected));
}

// Reads the value of field `index` into `server`; `value` is present (not a
// missing key), so null counts as given.
base::Result<void> read_mcp_field(std::size_t index, const json& value, McpServer& server) {
  const std::string_view key = kMcpKeys[index];
  switch (index) {
    case 0:
    case 1:
    case 2:
    case 4: {
      if (!value.is_string()) return wrong_type(key, "a string");
      std::string& target = index == 0   ? server.name
                            : index == 1 ? server.transport
                            : index == 2 ? server.command
                                         : server.url;
      target = value.get<std::string>();
      return base::ok();
    }
    case 3: {
      if (!value.is_array()) return wrong_type(key, "an array of strings");
      std::vector<std::string> args;
      args.reserve(value.size());
      for (const json& arg : value) {
        if (!arg.is_string()) return wrong_type(key, "an array of strings");
        args.push_back(arg.get<std::string>());
      }
      server.args = std::move(args);
      return base::ok();
    }
    case 5: {
      if (!value.is_object()) return wrong_type(key, "an object of strings");
      std::map<std::string, std::string> env;
      for (const auto& [name, text] : value.items()) {
        if (!text.is_string()) return wrong_type(key, "an object of strings");
        env.emplace(name, text.get<std::string>());
      }
      server.env = std::move(env);
      return base::ok();
    }
    case 6: {
      if (value.is_null()) {
        server.enabled.reset();
        return base::ok();
      }
      if (!value.is_boolean()) return wrong_type(key, "a boolean or null");
      server.enabled = value.get<bool>();
      return base::ok();
    }
    default:
      ZELQA_ASSERT(false, "an McpServer has seven fields");
  }
}

}  // namespace

base::Result<McpServer> mcp_server_from_json(const json& value) {
  McpServer server;
  if (value.is_object()) {
    if (!value.contains("name")) return base::fail("`name` is missing");
    for (std::size_t i = 0; i < kMcpFieldCount; ++i) {
      const auto it = value.find(std::string(kMcpKeys[i]));
      if (it == value.end()) continue;
      TRY(read_mcp_field(i, *it, server));
    }
    return server;
  }
  if (value.is_array()) {
    if (value.empty()) return base::fail("`name` is missing");
    if (value.size() > kMcpFieldCount) return base::fail("an McpServer array has at most seven values");
    for (std::size_t i = 0; i < value.size(); ++i) TRY(read_mcp_field(i, value[i], server));
    return server;
  }
  return base::fail("an McpServer must be an object or an array");
}

base::Result<std::vector<McpServer>> mcp_servers_from_json(const json& value) {
  if (!value.is_array()) return base::fail("`mcpServers` must be an array");
  std::vector<McpServer> servers;
  servers.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto server = mcp_server_from_json(value[i]);
    if (!server) return base::fail(fmt::format("mcpServers[{}]: {}", i, server.error().message));
    servers.push_back(std::move(*server));
  }
  return servers;
}

ordered_json mcp_server_to_json(const McpServer& server) {
  ordered_json out = ordered_json::object();
  out["name"] = server.name;
  out["transport"] = server.transport;
  out["command"] = server.command;
  out["args"] = server.args;
  out["url"] = server.url;
  ordered_json env = ordered_json::object();
  for (const auto& [name, text] : server.env) env[name] = text;  // std::map: byte order
  out["env"] = std::move(env);
  out["enabled"] = server.enabled ? ordered_json(*server.enabled) : ordered_json(nullptr);
  return out;
}

ordered_json settings_to_json(const Settings& s) {
  ordered_json out = ordered_json::object();
  out["useChinaMirror"] = s.use_china_mirror;
  out["workspace"] = s.workspace;
  out["onboarded"] = s.onboarded;
  out["theme"] = s.theme;
  out["language"] = s.language;
  out["mode"] = s.mode;
  out["offlineBaseUrl"] = s.offline_base_url;
  out["offlineModel"] = s.offline_model;
  out[kOfflineApiKeyKey] = s.offline_api_key;
  out["remoteDshUrl"] = s.remote_dsh_url;
  out["platformUrl"] = s.platform_url;
  out["currentProjectId"] = s.current_project_id;
  out["ragflowUrl"] = s.ragflow_url;
  out["ragflowMode"] = s.ragflow_mode;
  out["imageBaseUrl"] = s.image_base_url;
  out[kImageApiKeyKey] = s.image_api_key;
  out["imageModel"] = s.image_model;
  ordered_json servers = ordered_json::array();
  for (const McpServer& server : s.mcp_servers) servers.push_back(mcp_server_to_json(server));
  out["mcpServers"] = std::move(servers);
  out["demosSeeded"] = s.demos_seeded;
  return out;
}

std::string settings_to_text(const Settings& settings, JsonLayout layout) {
  // Text held by the record is UTF-8 from a JSON reader or a lossy path
  // conversion; `replace` keeps a stray byte from ending the program.
  const ordered_json value = settings_to_json(settings);
  if (layout == JsonLayout::Indented)
    return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json credential_state_to_json(const CredentialState& state) {
  ordered_json out = ordered_json::object();
  out["hasKey"] = state.has_key;
  if (state.masked) out["masked"] = *state.masked;
  return out;
}

}  // namespace zelqa::records
