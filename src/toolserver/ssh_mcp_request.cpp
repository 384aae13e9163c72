#include "toolserver/ssh_mcp_request.h"

#include "toolserver/ssh_tool_catalogue.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

json initialize_result() {
  return {{"capabilities", {{"tools", json::object()}}},
          {"protocolVersion", "2025-06-18"},
          {"serverInfo", {{"name", "Zelqa SSH"}, {"version", "1.0.0"}}}};
}

}  // namespace

json ssh_mcp_request(const SshMcpConfig& /*config*/, const json& request) {
  const auto id_member = request.find("id");
  json id = id_member != request.end() ? *id_member : json(nullptr);
  const auto method_member = request.find("method");
  const std::string method = method_member != request.end() && method_member->is_string()
                                 ? method_member->get<std::string>()
                                 : std::string();
  json result;
  if (method == "ping") {
    result = json::object();
  } else if (method == "initialize") {
    result = initialize_result();
  } else if (method == "tools/list") {
    result = ssh_tool_catalogue();
  } else {
    return {{"error", {{"code", -32601}, {"message", "Unknown method"}}},
            {"id", std::move(id)},
            {"jsonrpc", "2.0"}};
  }
  return {{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

}  // namespace zelqa::toolserver
