// The per-account list of the user's own SSH servers, "ssh/hosts.json" under
// the account home (or under `KAVREL_HOME` in the tool-server mode), and its
// changes. Reading takes no lock: the file is only ever replaced by a rename,
// so a reader sees the old list or the new one whole. Every change holds the
// registry's save lock from its read of the file to the end of its write, so
// no change is lost to another; only the desktop process changes the list.
// Credentials never enter the list; they live in the credential store
// (server_secrets.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_identity.h"
#include "base/result.h"
#include "os/credential_store.h"
#include "records/ssh_host.h"

namespace zelqa::remote::connection {

using HostList = std::vector<records::Host>;

inline constexpr std::string_view kHostsCorruptText = "服务器列表文件损坏，请勿覆盖原文件";

// The list: empty when the file's metadata cannot be read (there is none);
// the system's error text when it cannot be read; kHostsCorruptText when it is
// not a JSON array of `Host` records. Never changes the file.
base::Result<HostList> load_ssh_hosts(const std::filesystem::path& home);

// `load_ssh_hosts` for a caller that asks for the list on every request (the
// tool server's `list_servers`): the list last read is given again while
// "ssh/hosts.json" keeps the settled identity it was read with
// (base/file_identity.h), so an unchanged registry costs one look at its
// metadata. A file read again (just written, or its identity moved) whose
// bytes are unchanged gives the same list without parsing it. A file that
// cannot be read or parsed is read again every time. The list is shared: the
// same object comes back while it is kept, so that a caller may keep what it
// makes from it alongside.
class HostListMemory {
 public:
  base::Result<std::shared_ptr<const HostList>> load(const std::filesystem::path& home);

 private:
  base::KeptFileValue<std::shared_ptr<const HostList>> kept_;
};

// Writes the whole list, indented, through "ssh/hosts.tmp" renamed over
// "ssh/hosts.json"; creates "ssh" when missing. On failure the system's error
// text, and "hosts.json" is unchanged. Only the registry's own changes call
// it, under the save lock.
base::Result<void> save_ssh_hosts(const std::filesystem::path& home,
                                  std::span<const records::Host> hosts);

// The first record whose id equals `id` byte for byte, or null.
const records::Host* find_record_by_key(std::span<const records::Host> hosts, std::string_view id);

// The agent's view of the list: a load error passes through; otherwise the
// selected records only, in list order, in the `Host` form.
base::Result<nlohmann::ordered_json> ssh_hosts_public_json(const base::Result<HostList>& loaded);

// The compute platform's node list for a platform address
// (platform::platform_api_scheduling_nodes in the program).
using SchedulingNodes = std::function<base::Result<nlohmann::json>(std::string_view platform_url)>;

// The changes of the list under one account home, each answering the whole
// new list or one error text. One registry per process: it holds the save
// lock. `Servers` makes it with its own home.
class ServerRegistry {
 public:
  ServerRegistry(std::filesystem::path home, os::CredentialStore& store,
                 SchedulingNodes scheduling_nodes);

  const std::filesystem::path& home() const { return home_; }

  // Adds a server (a draft without an id) or edits one, storing its merged
  // secret first; the saved record moves to the end of the list.
  base::Result<HostList> ssh_host_save(const records::Draft& draft);
  // Stores the confirmed host key and fingerprint and clears the selection.
  base::Result<HostList> ssh_host_trust(std::string_view id, std::string_view host_key,
                                        std::string_view fingerprint);
  // Sets or clears the selection; setting it needs a confirmed host key.
  base::Result<HostList> ssh_host_select(std::string_view id, bool selected);
  // Removes the server from the list, then its credential entries.
  base::Result<HostList> ssh_host_remove(std::string_view id);
  // Binds the server to a compute-platform node that the platform at
  // `platform_url` lists, or clears the binding (no node id: the platform is
  // not asked).
  base::Result<HostList> ssh_hosts_bind_to_node(std::string_view id,
                                                const std::optional<std::string>& node_id,
                                                std::string_view platform_url);
  base::Result<HostList> ssh_host_bind_node(std::string_view id,
                                            const std::optional<std::string>& node_id);

 private:
  base::Result<std::unique_lock<std::mutex>> lock_for_save();

  const std::filesystem::path home_;
  os::CredentialStore& store_;
  SchedulingNodes scheduling_nodes_;
  std::mutex save_mutex_;
};

}  // namespace zelqa::remote::connection
