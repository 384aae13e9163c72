/*
 * Builds the shared server connections on first use and keeps the finished `list_servers` text
 * until the host list changes. Concurrent calls meet at `call_once` for the first and at a mutex
 * for the second.
 */
#include "toolserver/ssh_mcp_services.h"

#include "account/access_check.h"
#include "os/credential_store.h"
#include "toolserver/ssh_tool_call.h"

namespace zelqa::toolserver {

SshMcpServices::SshMcpServices(const SshMcpConfig& config, os::CredentialStore* store)
    : config_(config), store_(store) {}

SshMcpServices::~SshMcpServices() = default;

remote::connection::Servers& SshMcpServices::servers() {
  std::call_once(servers_once_, [this] {
    servers_ = std::make_unique<remote::connection::Servers>(remote::connection::ServersSetup{
        .home = config_.home,
        .node = config_.node,
        .script = config_.script,
        .store = store_ != nullptr ? store_ : &os::credential_store(),
        .account_refs = [this] { return account::hub_account_refs(account_, config_.home); }});
  });
  return *servers_;
}

std::shared_ptr<const std::string> SshMcpServices::server_list_result() {
  auto loaded = host_list_.load(config_.home);
  const auto written = [](base::Result<nlohmann::ordered_json> value) {
    return std::make_shared<const std::string>(ssh_tool_result(std::move(value), nullptr)
                                                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  // A failed load leaves the kept list and text untouched.
  if (!loaded) return written(base::fail(std::move(loaded.error().message)));
  const std::lock_guard lock(server_list_mutex_);
  // Compares pointers, not contents. Holding the old list also keeps its address from being reused
  // by a new one.
  if (server_list_hosts_ != *loaded) {
    // Written before the list is stored, so if writing throws, the next call tries again.
    server_list_text_ = written(remote::connection::ssh_hosts_public_json(**loaded));
    server_list_hosts_ = std::move(*loaded);
  }
  return server_list_text_;
}

}  // namespace zelqa::toolserver
