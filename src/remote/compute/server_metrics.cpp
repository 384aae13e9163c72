/*
 * Asks one server for a load snapshot by running a Python probe there, and hands back the JSON the
 * probe prints. The optional selection check runs first and can end the call before anything is
 * sent. One request then goes out, and its exit status, its output and the JSON are checked in
 * that order. The table command uses the same path with the selection check off.
 */
#include "remote/compute/server_metrics.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "remote/compute/detail/server_texts.h"
#include "remote/connection/server_registry.h"

namespace zelqa::remote::compute {
namespace {

using base::Result;

constexpr std::uint64_t kMetricsTimeoutSeconds = 20;

// The host list is loaded on each call, so a changed selection counts from the next call on. A
// failure to load it returns its own error.
Result<void> check_selected(const std::filesystem::path& home, std::string_view server_id) {
  TRY_ASSIGN(const auto hosts, connection::load_ssh_hosts(home));
  const bool selected = std::ranges::any_of(
      hosts, [&](const records::Host& host) { return host.id == server_id && host.selected; });
  if (!selected) return base::fail(connection::kServerNotSelectedText);
  return {};
}

}  // namespace

std::string metrics_command_text(const UserRuntimeSettings& settings) {
  // The quoted marker keeps the shell from expanding anything in the probe.
  return user_runtime_text(settings) +
         "\nzelqa_find_python || exit 1\n\"$ZELQA_PYTHON\" - <<'KAVREL_METRICS'\n" +
         std::string(detail::metrics_probe_text()) + "\nKAVREL_METRICS";
}

Result<nlohmann::json> ssh_server_metrics(connection::Servers& servers, std::string_view server_id,
                                          bool require_selection) {
  if (require_selection) TRY(check_selected(servers.home(), server_id));
  // Built once, by the first call that gets here, with the default settings; later calls reuse the
  // text. The language makes this first build safe between threads.
  static const std::string command = metrics_command_text();
  TRY_ASSIGN(const auto reply, connection::ssh_server_request(
                                   servers, {.server_id = std::string(server_id),
                                             .operation = "execute",
                                             .command = command,
                                             .actor = connection::RequestActor::application,
                                             .lane = connection::ServerLane::control,
                                             .timeout_seconds = kMetricsTimeoutSeconds}));
  // Comes before the output is read, so whatever a failed probe printed is not taken for a
  // snapshot.
  if (base::member_unsigned(reply, "exitCode") != 0u) return base::fail(kMetricsFailedText);
  const std::string* out = base::member_text(reply, "stdout");
  if (out == nullptr) return base::fail(kMetricsInvalidText);
  auto snapshot = base::parse_json_strict(*out);
  if (!snapshot) return base::fail(kMetricsInvalidText);
  // Only the parse is checked here; the snapshot's members are passed on without being looked at.
  return std::move(*snapshot);
}

void register_metrics_commands(command::CommandTable& table,
                               connection::ServerCommandServices services) {
  // Must stand before the registration, which moves the servers into the handler.
  ZELQA_ASSERT(services.servers != nullptr, "the metrics command needs the servers");
  table.add("ssh_hosts_metrics",
            [servers = std::move(services.servers)](const command::CommandContext&,
                                                    std::string id) -> Result<nlohmann::json> {
              return ssh_server_metrics(*servers, id, /*require_selection=*/false);
            });
}

}  // namespace zelqa::remote::compute
