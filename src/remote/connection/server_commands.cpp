/*
 * Fills the command table with handlers that turn decoded arguments into calls on the server
 * registry, the audited request or the folder listing. The handlers hold one constant services
 * object between them and keep no state of their own. Handlers that answer the server list share
 * one conversion to ordered JSON, while the test and listing handlers pass on the reply they get.
 */
#include "remote/connection/server_commands.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "records/ssh_host.h"
#include "remote/connection/server_files.h"
#include "remote/connection/server_request.h"

namespace zelqa::command {

// The `draft` argument of `ssh_hosts_save`.
template <>
struct ArgDecoder<records::Draft> {
  static base::FieldResult<records::Draft> decode(nlohmann::json& value) {
    return records::read_draft(value);
  }
};

}  // namespace zelqa::command

namespace zelqa::remote::connection {
namespace {

using base::Result;
using Services = std::shared_ptr<const ServerCommandServices>;

// The lambda returns by value, so the address is copied inside the callback and no reference into
// the settings outlives it.
std::string platform_url_of(const app::AccountSession& session) {
  return session.read_settings([](const auto& settings) { return settings.platform_url; });
}

// An error moves on with its text unchanged; the list is read only after that check.
Result<nlohmann::ordered_json> answer(Result<HostList>&& hosts) {
  if (!hosts) return std::unexpected(std::move(hosts).error());
  return records::hosts_to_json(*hosts);
}

}  // namespace

void register_commands(command::CommandTable& table, ServerCommandServices services) {
  // Checked before the move below, which leaves both pointers null; the handlers dereference them
  // without a check of their own.
  ZELQA_ASSERT(services.servers && services.session,
               "the server commands need the servers and the session");
  const Services shared = std::make_shared<const ServerCommandServices>(std::move(services));
  using Context = const command::CommandContext&;

  table.add("ssh_hosts_list", [shared](Context) -> Result<nlohmann::ordered_json> {
    // Reads the file directly, not through the registry, so listing does not wait for a change
    // that holds the save lock.
    return answer(load_ssh_hosts(shared->servers->home()));
  });
  table.add("ssh_hosts_save",
            [shared](Context, records::Draft draft) -> Result<nlohmann::ordered_json> {
              Servers& servers = *shared->servers;
              return answer(servers.registry().ssh_host_save(draft));
            });
  table.add(
      "ssh_hosts_trust",
      [shared](Context, std::string id, std::string host_key,
               std::string fingerprint) -> Result<nlohmann::ordered_json> {
        Servers& servers = *shared->servers;
        return answer(servers.registry().ssh_host_trust(id, host_key, fingerprint));
      });
  table.add("ssh_hosts_select",
            [shared](Context, std::string id, bool selected) -> Result<nlohmann::ordered_json> {
              Servers& servers = *shared->servers;
              return answer(servers.registry().ssh_host_select(id, selected));
            });
  table.add("ssh_hosts_remove",
            [shared](Context, std::string id) -> Result<nlohmann::ordered_json> {
              Servers& servers = *shared->servers;
              return answer(servers.registry().ssh_host_remove(id));
            });
  table.add("ssh_hosts_bind",
            [shared](Context, std::string id,
                     std::optional<std::string> node_id) -> Result<nlohmann::ordered_json> {
              Servers& servers = *shared->servers;
              // The address is read on each call, so a changed setting applies to the next bind.
              // Without a node id the registry ignores it.
              return answer(servers.registry().ssh_hosts_bind_to_node(
                  id, node_id, platform_url_of(*shared->session)));
            });

  table.add("ssh_hosts_test",
            [shared](Context, std::string id, bool probe) -> Result<nlohmann::json> {
              // `id` is the handler's own copy, so it can be moved into the request. `probe` only
              // picks the operation's name; the 20-second limit applies to both.
              return ssh_server_request(*shared->servers, {.server_id = std::move(id),
                                                           .operation = probe ? "probe" : "test",
                                                           .command = "",
                                                           .actor = RequestActor::application,
                                                           .lane = ServerLane::ordinary,
                                                           .timeout_seconds = 20});
            });
  table.add("ssh_hosts_files",
            [shared](Context, std::string id, nlohmann::json body) -> Result<nlohmann::json> {
              // The body arrives as raw JSON because `ssh_server_files` itself refuses members
              // that do not belong to a listing.
              return ssh_server_files(*shared->servers, id, body);
            });
}

}  // namespace zelqa::remote::connection
