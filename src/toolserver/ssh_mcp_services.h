// What the tool calls of one "--ssh-mcp" process share: the account check's
// state, the server list last read for `list_servers`, and the account's
// servers (the registry under the home, the servers' secrets in the
// credential store, the runtime pool that keeps one SSH client script per
// server lane, the server command log).
#pragma once

#include <memory>
#include <mutex>

#include "account/account_context.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/servers.h"
#include "toolserver/ssh_mcp_config.h"

namespace zelqa::toolserver {

class SshMcpServices {
 public:
  // `store` (the process-wide credential store when null) outlives this.
  explicit SshMcpServices(const SshMcpConfig& config, os::CredentialStore* store = nullptr);
  SshMcpServices(const SshMcpServices&) = delete;
  SshMcpServices& operator=(const SshMcpServices&) = delete;
  ~SshMcpServices();

  account::AccountContext& account() { return account_; }
  // The registry as `list_servers` reads it on every call.
  remote::connection::HostListMemory& host_list() { return host_list_; }
  // Made on first use, so that a process that is only asked for its tools
  // never opens the credential store.
  remote::connection::Servers& servers();

 private:
  const SshMcpConfig config_;
  os::CredentialStore* const store_;
  account::AccountContext account_;
  remote::connection::HostListMemory host_list_;
  std::once_flag servers_once_;
  std::unique_ptr<remote::connection::Servers> servers_;
};

}  // namespace zelqa::toolserver
