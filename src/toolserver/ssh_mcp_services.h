// What the tool calls of one "--ssh-mcp" process share: the account check's
// state, the server list last read for `list_servers` and its result, and the account's
// servers (the registry under the home, the servers' secrets in the
// credential store, the runtime pool that keeps one SSH client script per
// server lane, the server command log).
#pragma once

#include <memory>
#include <mutex>
#include <string>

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
  // The tool result of `list_servers` as compact JSON text: written once for
  // each list that the registry's memory gives, so an unchanged registry
  // costs one look at its metadata and no writing.
  std::shared_ptr<const std::string> server_list_result();
  // Made on first use, so that a process that is only asked for its tools
  // never opens the credential store.
  remote::connection::Servers& servers();

 private:
  const SshMcpConfig config_;
  os::CredentialStore* const store_;
  account::AccountContext account_;
  remote::connection::HostListMemory host_list_;
  // The last result written and the list it was written from.
  std::mutex server_list_mutex_;
  std::shared_ptr<const remote::connection::HostList> server_list_hosts_;
  std::shared_ptr<const std::string> server_list_text_;
  std::once_flag servers_once_;
  std::unique_ptr<remote::connection::Servers> servers_;
};

}  // namespace zelqa::toolserver
