#include "toolserver/ssh_mcp_services.h"

#include "account/access_check.h"
#include "os/credential_store.h"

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

}  // namespace zelqa::toolserver
