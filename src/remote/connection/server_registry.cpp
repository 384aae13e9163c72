/*
 * Reads, checks and rewrites a list of SSH servers kept as one JSON file, with the credentials
 * held apart in a store. A change takes the save lock, loads the whole list, edits it in memory
 * and writes it back, so the file is the only lasting copy of the list. Loading for display or for
 * the agent needs no lock, and `HostListMemory` spares repeated callers the reading and parsing.
 * Failures travel as error texts through the TRY macros, which end a change at its first failed
 * step.
 */
#include "remote/connection/server_registry.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "remote/connection/server_secrets.h"

namespace zelqa::remote::connection {
namespace {

namespace fs = std::filesystem;
using base::fail;
using base::Result;
using records::Host;

constexpr std::string_view kFieldsText = "请填写名字、用户名和有效端口";
constexpr std::string_view kHostText = "请填写有效 IP 或主机名，不包含协议或路径";
constexpr std::string_view kAuthText = "认证方式无效";
constexpr std::string_view kLockText = "保存锁不可用";
constexpr std::string_view kNoServerText = "服务器不存在";
constexpr std::string_view kCredentialText = "请填写所选认证方式的密码或私钥";
constexpr std::string_view kHostKeyText = "主机指纹无效";
constexpr std::string_view kUntrustedText = "请先测试连接并确认主机指纹";
constexpr std::string_view kNoNodeText = "计算节点不存在";

// These limits count bytes, not characters: a name of Chinese characters, three bytes each in
// UTF-8, reaches 120 at 40 characters.
constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kUsernameLimit = 128;
constexpr std::size_t kHostLimit = 253;
constexpr std::size_t kHostKeyMin = 20;
constexpr std::size_t kHostKeyMax = 16384;

fs::path hosts_path(const fs::path& home) { return home / "ssh" / "hosts.json"; }

// An address or a host name: no space, no scheme, no user part, no path.
bool is_host_text(std::string_view host) {
  if (host.empty() || host.size() > kHostLimit) return false;
  return std::ranges::all_of(host, [](char c) {
    return base::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
  });
}

// Needs neither the list nor the lock, so a bad draft is refused before anything is read.
// Emptiness is judged on the trimmed text but length on the text as given, so surrounding spaces
// count towards the limit.
Result<void> check_draft(const records::Draft& draft) {
  if (base::trim_unicode(draft.name).empty() || draft.port == 0 || draft.name.size() > kNameLimit) {
    return fail(std::string(kFieldsText));
  }
  if (base::trim_unicode(draft.username).empty() || draft.username.size() > kUsernameLimit) {
    return fail(std::string(kFieldsText));
  }
  if (!is_host_text(draft.host)) return fail(std::string(kHostText));
  if (draft.auth != "key" && draft.auth != "password") return fail(std::string(kAuthText));
  return base::ok();
}

// The stored secret with what the draft brings: a non-empty password, a
// private key that is not blank (kept untrimmed), and any pass phrase, also
// an empty one.
records::Secret merge_secret(records::Secret secret, const records::Draft& draft) {
  // A blank password or key in the draft means "keep the stored one", so an edit cannot empty
  // either; only the pass phrase can be cleared.
  if (draft.password && !draft.password->empty()) secret.password = *draft.password;
  if (draft.private_key && !base::is_blank(*draft.private_key))
    secret.private_key = *draft.private_key;
  if (draft.passphrase) secret.passphrase = *draft.passphrase;
  return secret;
}

// The saved record. The confirmed key and the node binding belong to the
// endpoint (host and port); the selection also to the login (user and auth).
Host build_record(std::string id, const records::Draft& draft, const Host* stored) {
  Host host;
  host.id = std::move(id);
  host.name = std::string(base::trim_unicode(draft.name));
  host.host = std::string(base::trim_unicode(draft.host));
  host.port = draft.port;
  host.username = std::string(base::trim_unicode(draft.username));
  host.auth = draft.auth;
  // Compared after trimming. Moving a server from port 22 to 2222 leaves all four fields at a
  // fresh record's defaults, so its host key must be confirmed again. Changing only the user name
  // keeps the key and the node but clears the selection.
  if (stored != nullptr && stored->host == host.host && stored->port == host.port) {
    host.worker_node_id = stored->worker_node_id;
    host.fingerprint = stored->fingerprint;
    host.host_key = stored->host_key;
    host.selected =
        stored->selected && stored->username == host.username && stored->auth == host.auth;
  }
  return host;
}

// The list without any record of `id`, with `record` appended.
HostList replace_at_end(HostList hosts, Host record) {
  // The predicate reads `record.id`, so `record` may be moved only after the erase is done.
  std::erase_if(hosts, [&](const Host& h) { return h.id == record.id; });
  hosts.push_back(std::move(record));
  return hosts;
}

// The record `id` of a list read under the save lock.
Result<Host*> find_for_change(HostList& hosts, std::string_view id) {
  // The pointer leads into `hosts`, so an edit through it must be finished before the list is
  // handed on or resized.
  auto it = std::ranges::find(hosts, id, &Host::id);
  if (it == hosts.end()) return fail(std::string(kNoServerText));
  return &*it;
}

// The caller must hold the save lock. The list is answered only once it has been written, so a
// failed write yields the error and not the unsaved list.
Result<HostList> save_and_answer(const fs::path& home, HostList hosts) {
  TRY(save_ssh_hosts(home, hosts));
  return hosts;
}

bool platform_lists_node(const nlohmann::json& nodes, std::string_view node_id) {
  // A reply that is not an array counts as listing no nodes, so the binding is refused with
  // kNoNodeText.
  if (!nodes.is_array()) return false;
  return std::ranges::any_of(nodes, [&](const nlohmann::json& node) {
    return base::member_string(node, "id") == node_id;
  });
}

}  // namespace

Result<HostList> load_ssh_hosts(const fs::path& home) {
  const fs::path path = hosts_path(home);
  struct stat metadata {};
  // An account without a file simply has no servers. A read or parse failure below is an error
  // instead, which stops a change before it saves.
  if (::stat(path.c_str(), &metadata) != 0) return HostList{};
  auto text = base::read_whole_file(path);
  if (!text) return fail(base::os_error_text(text.error()));
  auto hosts = records::hosts_from_text(*text);
  if (!hosts) return fail(std::string(kHostsCorruptText));
  return hosts;
}

namespace {

// `hosts_path`, joined once for each home on each thread: the tool server
// asks for it on every call, and joining costs more than looking at the file.
const fs::path& kept_hosts_path(const fs::path& home) {
  // Only the latest home is kept, so alternating between two homes joins the path on every call.
  // The returned reference holds until this thread asks for another home.
  thread_local std::optional<std::pair<fs::path, fs::path>> last;
  if (!last || last->first.native() != home.native()) last.emplace(home, hosts_path(home));
  return last->second;
}

}  // namespace

// Tries the cheapest answer first: the kept list by file identity, then the kept list by equal
// bytes, and only then a parse.
Result<std::shared_ptr<const HostList>> HostListMemory::load(const fs::path& home) {
  const fs::path& path = kept_hosts_path(home);
  const auto identity = base::file_identity(path);
  if (!identity) return std::make_shared<const HostList>();
  if (auto kept = kept_.find(path, *identity)) return std::move(*kept);
  base::FileIdentity read_identity;
  // The list is kept under the identity delivered with this read, not the one looked up above,
  // because the file may be replaced between the two steps.
  auto text = base::read_whole_file(path, read_identity);
  if (!text) return fail(base::os_error_text(text.error()));
  if (auto same = kept_.find_same_text(path, *text, read_identity)) return std::move(*same);
  auto hosts = records::hosts_from_text(*text);
  if (!hosts) return fail(std::string(kHostsCorruptText));
  auto shared = std::make_shared<const HostList>(std::move(*hosts));
  // Reached only after a successful parse, so a damaged file never displaces the kept list. The
  // text is kept as well, for the comparison of bytes on a later read.
  kept_.keep(path, read_identity, std::move(*text), shared);
  return shared;
}

Result<void> save_ssh_hosts(const fs::path& home, std::span<const Host> hosts) {
  const fs::path folder = home / "ssh";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(base::os_error_text(ec.value()));
  TRY_ASSIGN(const std::string text, records::hosts_to_text(hosts));
  // The temporary name is fixed, so two writers at once would share one temporary file; the save
  // lock is what keeps them apart.
  return base::write_file_atomically(
      hosts_path(home), text,
      {.temporary_name = base::TemporaryName{.prefix = "hosts.tmp", .fresh_uuid = false}});
}

// The result points into the caller's records and is valid only as long as they are.
const Host* find_record_by_key(std::span<const Host> hosts, std::string_view id) {
  const auto it = std::ranges::find(hosts, id, &Host::id);
  return it == hosts.end() ? nullptr : &*it;
}

Result<nlohmann::ordered_json> ssh_hosts_public_json(const Result<HostList>& loaded) {
  if (!loaded) return std::unexpected(loaded.error());
  HostList selected;
  std::ranges::copy_if(*loaded, std::back_inserter(selected), &Host::selected);
  return records::hosts_to_json(selected);
}

ServerRegistry::ServerRegistry(fs::path home, os::CredentialStore& store,
                               SchedulingNodes scheduling_nodes)
    : home_(std::move(home)), store_(store), scheduling_nodes_(std::move(scheduling_nodes)) {}

// Locking a mutex may throw `std::system_error`, which becomes an error text here. The caller must
// keep the returned lock in a named variable until its write is done. The mutex is not recursive,
// so a method holding it must not call another one that locks.
Result<std::unique_lock<std::mutex>> ServerRegistry::lock_for_save() {
  try {
    return std::unique_lock<std::mutex>(save_mutex_);
  } catch (const std::system_error&) {
    return fail(std::string(kLockText));
  }
}

Result<HostList> ServerRegistry::ssh_host_save(const records::Draft& draft) {
  TRY(check_draft(draft));
  TRY_ASSIGN(const auto lock, lock_for_save());
  TRY_ASSIGN(HostList hosts, load_ssh_hosts(home_));

  // Points into `hosts`, so `build_record` has to run before the list is moved into
  // `replace_at_end`.
  const Host* stored = nullptr;
  records::Secret secret;
  std::string id;
  if (draft.id) {
    stored = find_record_by_key(hosts, *draft.id);
    if (stored == nullptr) return fail(std::string(kNoServerText));
    id = *draft.id;
    // A secret that cannot be read is started afresh; the store below then
    // tells an unreadable store apart.
    if (auto loaded = load_ssh_secret(store_, id)) secret = std::move(*loaded);
  } else {
    id = base::new_uuid_text();
  }
  secret = merge_secret(std::move(secret), draft);
  // Checked after the merge, so an edit that leaves the password blank passes when one is stored,
  // while switching to "key" fails if neither the draft nor the store has a private key.
  const std::string& chosen = draft.auth == "password" ? secret.password : secret.private_key;
  if (chosen.empty()) return fail(std::string(kCredentialText));

  Host record = build_record(id, draft, stored);
  // Stored before the list is written, so a failure here leaves the file as it was and no new
  // server is listed without its credentials.
  TRY(store_ssh_secret(store_, id, secret));
  return save_and_answer(home_, replace_at_end(std::move(hosts), std::move(record)));
}

Result<HostList> ServerRegistry::ssh_host_trust(std::string_view id, std::string_view host_key,
                                                std::string_view fingerprint) {
  TRY_ASSIGN(const auto lock, lock_for_save());
  // Both bounds are inclusive: a key of 19 bytes is refused, one of 20 accepted. The check comes
  // before the load, so bad input never reads the file.
  if (host_key.size() < kHostKeyMin || host_key.size() > kHostKeyMax ||
      !fingerprint.starts_with("SHA256:")) {
    return fail(std::string(kHostKeyText));
  }
  TRY_ASSIGN(HostList hosts, load_ssh_hosts(home_));
  TRY_ASSIGN(Host* const host, find_for_change(hosts, id));
  host->host_key = std::string(host_key);
  host->fingerprint = std::string(fingerprint);
  // A newly confirmed key withdraws the server from the agent's list until `ssh_host_select` is
  // called again.
  host->selected = false;
  return save_and_answer(home_, std::move(hosts));
}

Result<HostList> ServerRegistry::ssh_host_select(std::string_view id, bool selected) {
  TRY_ASSIGN(const auto lock, lock_for_save());
  TRY_ASSIGN(HostList hosts, load_ssh_hosts(home_));
  TRY_ASSIGN(Host* const host, find_for_change(hosts, id));
  // Only selecting needs the key; clearing the selection works for a server that was never
  // confirmed.
  if (selected && !host->host_key) return fail(std::string(kUntrustedText));
  host->selected = selected;
  return save_and_answer(home_, std::move(hosts));
}

Result<HostList> ServerRegistry::ssh_host_remove(std::string_view id) {
  TRY_ASSIGN(const auto lock, lock_for_save());
  TRY_ASSIGN(HostList hosts, load_ssh_hosts(home_));
  // Used only for its error on an unknown id; the erase below then drops every record with that
  // id.
  TRY(find_for_change(hosts, id));
  std::erase_if(hosts, [&](const Host& h) { return h.id == id; });
  // The list is written first: if that fails, the server stays listed and its credentials are
  // still in place.
  TRY(save_ssh_hosts(home_, hosts));
  // The server is gone from the list already when its entries cannot be had.
  TRY(remove_ssh_secret(store_, id));
  return hosts;
}

Result<HostList> ServerRegistry::ssh_hosts_bind_to_node(std::string_view id,
                                                        const std::optional<std::string>& node_id,
                                                        std::string_view platform_url) {
  // The platform is asked before the lock is taken, so a slow answer does not hold up other
  // changes. `ssh_host_bind_node` then takes the lock itself.
  if (node_id) {
    TRY_ASSIGN(const nlohmann::json nodes, scheduling_nodes_(platform_url));
    if (!platform_lists_node(nodes, *node_id)) return fail(std::string(kNoNodeText));
  }
  return ssh_host_bind_node(id, node_id);
}

Result<HostList> ServerRegistry::ssh_host_bind_node(std::string_view id,
                                                    const std::optional<std::string>& node_id) {
  TRY_ASSIGN(const auto lock, lock_for_save());
  TRY_ASSIGN(HostList hosts, load_ssh_hosts(home_));
  TRY_ASSIGN(Host* const host, find_for_change(hosts, id));
  // An empty `node_id` clears the binding. The id is stored unchecked here, since the platform's
  // list is consulted only in `ssh_hosts_bind_to_node`; the host key and selection stay as they
  // are.
  host->worker_node_id = node_id;
  return save_and_answer(home_, std::move(hosts));
}

}  // namespace zelqa::remote::connection
