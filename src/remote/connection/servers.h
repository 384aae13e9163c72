// One account's servers: the registry of "ssh/hosts.json" under the account
// home, the credential store with their secrets, the runtime pool of the SSH
// client script and the server command log. The desktop makes one when the
// account's folders are known, the tool server one from its home, Node and
// script; each hands it to whatever reaches a server. Every part does its
// own locking, so any thread may use it.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/access_check.h"
#include "app/runtime_locations.h"
#include "base/clock.h"
#include "base/result.h"
#include "os/credential_store.h"
#include "platform/scheduling_nodes.h"
#include "remote/connection/server_command_log.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_request.h"
#include "remote/connection/ssh_runtime_pool.h"
#include "remote/connection/ssh_runtime_settings.h"

namespace zelqa::remote::connection {

// The signed-in account's references, read afresh on every call.
using AccountRefsReader = std::function<base::Result<account::HubAccountRefs>()>;

// What a `Servers` is made of; all but the home default to the program's own.
struct ServersSetup {
  // The account home: the registry and the log live under it.
  std::filesystem::path home;
  // The Node that runs the SSH client script, and the script.
  std::filesystem::path node = app::node_exe_path();
  std::filesystem::path script = app::runtime_component_dir("ssh") / "client.cjs";
  // The store of the servers' secrets; it outlives the servers.
  os::CredentialStore* store = &os::credential_store();
  // The compute platform's node list, which a binding checks.
  SchedulingNodes scheduling_nodes = platform::platform_api_scheduling_nodes;
  SshRuntimeSettings runtime;
  // The signed-in account's references, which every runner request carries;
  // none: every read fails as an account that is not signed in.
  AccountRefsReader account_refs;
  // The clock of the log's lines; it outlives the servers.
  const base::Clock* clock = &base::SystemClock::instance();
};

class Servers final {
 public:
  explicit Servers(ServersSetup setup);
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  const std::filesystem::path& home() const { return registry_.home(); }
  const std::filesystem::path& node() const { return node_; }
  const std::filesystem::path& script() const { return script_; }
  os::CredentialStore& store() const { return store_; }
  ServerRegistry& registry() { return registry_; }
  SshRuntimePool& pool() { return pool_; }
  ServerCommandLog& log() { return log_; }
  base::Result<account::HubAccountRefs> account_refs() const;

  // One exchange with the SSH client script on the request's lane of the
  // pool, outside the server command log.
  base::Result<nlohmann::json> runtime_call(const nlohmann::json& request);

  // `ssh_server_request` (server_request.h) through these servers.
  base::Result<nlohmann::json> request(const ServerRequest& request);

 private:
  const std::filesystem::path node_;
  const std::filesystem::path script_;
  os::CredentialStore& store_;
  ServerRegistry registry_;
  SshRuntimePool pool_;
  ServerCommandLog log_;
  const AccountRefsReader account_refs_;
};

}  // namespace zelqa::remote::connection
