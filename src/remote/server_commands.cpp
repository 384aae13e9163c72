/*
 * Connects the server view's commands to the registry and to the audited request. The list
 * commands look up the account home afresh on each call, pass it on, and turn the resulting host
 * list into JSON through one helper. The commands that contact a server share a frame that gathers
 * the home, the process's services and the script paths before it runs their work. All handlers
 * hold the same shared services, which therefore live as long as any handler does.
 */
#include "remote/server_commands.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/local_commands.h"
#include "records/ssh_host.h"
#include "remote/server_files.h"
#include "remote/server_request.h"

namespace zelqa::command {

// The `draft` argument of `ssh_hosts_save`.
template <>
struct ArgDecoder<records::Draft> {
  static base::FieldResult<records::Draft> decode(nlohmann::json& value) { return records::read_draft(value); }
};

}  // namespace zelqa::command

namespace zelqa::remote {
namespace {

using base::Result;
using Services = std::shared_ptr<const ServerCommandServices>;

// The account home of the moment.
Result<std::filesystem::path> account_home(const ServerCommandServices& services) {
  // The shared pointer keeps the state alive while the path is copied out, even if another account
  // is registered meanwhile.
  const auto state = services.app_state();
  if (!state) return base::fail(std::string(app::kNoAccountFoldersText));
  return state->paths.root;
}

std::string platform_url_of(const ServerCommandServices& services) {
  const auto state = services.app_state();
  if (!state) return {};
  // The returned string is copied before the lock is released, so the caller never reads the
  // settings unguarded.
  std::lock_guard lock(state->settings_mutex);
  return state->settings.platform_url;
}

// The frame of the commands that reach a server: the account home, the Node
// runtime and the SSH client script of the moment, handed to the work. The
// table runs it on the blocking pool and answers an escaped exception.
template <class Work>
Result<nlohmann::json> reach_server(const ServerCommandServices& services, Work work) {
  // Without an account the command ends here, before any service is touched. The next line
  // dereferences store, pool and log, so all three must be set by the time such a command runs.
  TRY_ASSIGN(const auto home, account_home(services));
  const ServerAccess access{*services.store, *services.pool, *services.log};
  return work(access, home, services.node_path(), services.client_script());
}

Result<nlohmann::ordered_json> answer(Result<HostList>&& hosts) {
  if (!hosts) return std::unexpected(std::move(hosts).error());
  return records::hosts_to_json(*hosts);
}

}  // namespace

void register_commands(command::CommandTable& table, ServerCommandServices services) {
  // The handlers outlive this call, so each captures the shared pointer by value; a reference to
  // the parameter would dangle.
  const Services shared = std::make_shared<const ServerCommandServices>(std::move(services));
  using Context = const command::CommandContext&;

  table.add("ssh_hosts_list", [shared](Context) -> Result<nlohmann::ordered_json> {
    TRY_ASSIGN(const auto home, account_home(*shared));
    return answer(load_ssh_hosts(home));
  });
  table.add("ssh_hosts_save", [shared](Context, records::Draft draft) -> Result<nlohmann::ordered_json> {
    TRY_ASSIGN(const auto home, account_home(*shared));
    return answer(shared->registry->ssh_host_save(home, draft));
  });
  table.add("ssh_hosts_trust",
            [shared](Context, std::string id, std::string host_key,
                     std::string fingerprint) -> Result<nlohmann::ordered_json> {
              TRY_ASSIGN(const auto home, account_home(*shared));
              return answer(shared->registry->ssh_host_trust(home, id, host_key, fingerprint));
            });
  table.add("ssh_hosts_select", [shared](Context, std::string id, bool selected) -> Result<nlohmann::ordered_json> {
    TRY_ASSIGN(const auto home, account_home(*shared));
    return answer(shared->registry->ssh_host_select(home, id, selected));
  });
  table.add("ssh_hosts_remove", [shared](Context, std::string id) -> Result<nlohmann::ordered_json> {
    TRY_ASSIGN(const auto home, account_home(*shared));
    return answer(shared->registry->ssh_host_remove(home, id));
  });
  table.add("ssh_hosts_bind",
            [shared](Context, std::string id, std::optional<std::string> node_id) -> Result<nlohmann::ordered_json> {
              TRY_ASSIGN(const auto home, account_home(*shared));
              // The platform address is read on each call, so a changed setting counts at once. It
              // is empty only if the state vanished after the home was found.
              return answer(shared->registry->ssh_hosts_bind_to_node(home, id, node_id, platform_url_of(*shared)));
            });

  table.add("ssh_hosts_test", [shared](Context, std::string id, bool probe) -> Result<nlohmann::json> {
    // Capturing by reference is fine because reach_server runs the work before it returns, while
    // `id` and `probe` still exist.
    return reach_server(*shared, [&](const ServerAccess& access, const auto& home, const auto& node,
                                     const auto& script) {
      // The command text is empty and the limit is 20 seconds. As `application` the request may
      // reach a server that the user has not selected for the agent; the null means no extra
      // arguments.
      return ssh_server_request(access, home, node, script, id, probe ? "probe" : "test", "", 20,
                                RequestActor::application, nullptr);
    });
  });
  table.add("ssh_hosts_files", [shared](Context, std::string id, nlohmann::json body) -> Result<nlohmann::json> {
    return reach_server(*shared, [&](const ServerAccess& access, const auto& home, const auto& node,
                                     const auto& script) {
      return ssh_server_files(access, home, node, script, id, body);
    });
  });
}

}  // namespace zelqa::remote
