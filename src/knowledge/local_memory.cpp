/*
 * Checks a user-memory request and relays it to the local agent over RPC. The dispatch tests the
 * action, the request's shape, its member names, its size and the token in that order, and nothing
 * is sent unless all pass. The relay then ties the answer to the sign-in under which it was asked.
 */
#include "knowledge/local_memory.h"

#include <algorithm>
#include <array>
#include <utility>

#include "account/account_context.h"
#include "agent/rpc/dsh_rpc_client.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 6> kActions = {"list", "save", "state", "reset", "delete", "setEnabled"};
constexpr std::array<std::string_view, 8> kRequestMembers = {"id",       "scope",     "title",     "content",
                                                             "enabled",  "revision",  "projectId", "generation"};

bool listed(auto& names, std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); }

}  // namespace

LocalMemoryServices local_memory_services(std::shared_ptr<account::AccountContext> context,
                                          std::filesystem::path account_home, std::string agent_url) {
  // The caller takes ownership of the URL, so the services do not depend on the argument's
  // lifetime.
  return account::AgentRelayServices::of(
      std::move(context), std::move(account_home), [url = std::move(agent_url)](std::string_view method, json params) {
        return agent::rpc::dsh_rpc_call(url, method, agent::rpc::kRequestKey, std::move(params));
      });
}

base::Result<json> local_memory_dispatch(const LocalMemoryServices& services, std::string_view management_token,
                                         std::string_view action, const json& request) {
  if (!listed(kActions, action)) return base::fail("不支持此记忆操作");
  if (!request.is_object()) return base::fail(std::string(kLocalMemoryRequestText));
  // Only top-level names are checked; what the values contain is bounded just by the size test
  // below.
  for (const auto& [name, value] : request.items()) {
    if (!listed(kRequestMembers, name)) return base::fail(std::string(kLocalMemoryRequestSizeText));
  }
  // Measures the compact JSON in bytes, not characters; exactly the limit still passes. The
  // replace handler keeps dump() from throwing on text that is not valid UTF-8.
  if (request.dump(-1, ' ', false, json::error_handler_t::replace).size() > kLocalMemoryRequestLimit) {
    return base::fail(std::string(kLocalMemoryRequestSizeText));
  }
  if (management_token.size() < kLocalMemoryTokenBytes) return base::fail(std::string(kLocalMemoryNotReadyText));
  json params{{"action", action}, {"managementToken", management_token}, {"request", request}};

  // Whatever the agent answered belongs to the sign-in it was asked under.
  return account::relay_for_sign_in(services, kLocalMemoryMethod, std::move(params), "登录账号已变化，请重新打开用户记忆",
                                    kLocalMemoryUnavailableText);
}

}  // namespace zelqa::knowledge
