/*
 * Carries archive requests along two separate paths. On the command path, the handler gets the
 * agent's address and token, archive_dispatch checks the action and body, and the request is
 * relayed under the current sign-in. On the server path, list_archive picks between a runner
 * source and a durable source, or asks both for a list and merges the answers. A failure comes
 * back as an error text, except that a merged list with items keeps it as a warning.
 */
#include "research/analysis_archive.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "account/account_context.h"
#include "base/json_fields.h"
#include "remote/compute/personal_compute.h"
#include "research/archive_export.h"

namespace zelqa::research {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 5> kActions = {"list", "read", "retry", "files", "detail"};
constexpr std::array<std::string_view, 7> kBodyMembers = {"id",      "path",      "limit",    "offset",
                                                          "version", "workspace", "sessionId"};
// Must stay equal to kDurableArchivePrefix in archive_export.cpp, which routes exports by the same
// ids.
constexpr std::string_view kDurablePrefix = "ssh--";

bool listed(const auto& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Adds one source's answer to the merged list: its items and warnings, or its
// failure as a warning.
void merge_source(const base::Result<json>& answer, json& items, json& warnings) {
  if (!answer) {
    warnings.push_back(answer.error().message);
    return;
  }
  const json& found = base::member_or_null(*answer, "items");
  if (found.is_array())
    for (const json& item : found) items.push_back(item);
  // Only text warnings are kept, because list_archive joins them with get<std::string>, which
  // throws on another type.
  const json& said = base::member_or_null(*answer, "warnings");
  if (said.is_array())
    for (const json& warning : said)
      if (warning.is_string()) warnings.push_back(warning);
}

}  // namespace

base::Result<json> archive_dispatch(const ArchiveRelayServices& services, std::string_view management_token,
                                    std::string_view action, const json& body) {
  if (!listed(kActions, action)) return base::fail(std::string(kArchiveActionText));
  if (!body.is_object()) return base::fail(std::string(kArchiveBodyText));
  // One unknown member refuses the whole body. "action" and "managementToken" are not in the list,
  // so a caller cannot supply either through the body.
  for (const auto& [name, value] : body.items())
    if (!listed(kBodyMembers, name)) return base::fail(std::string(kArchiveBodyText));
  // The limit counts bytes of the compact text: 8192 pass, 8193 do not. The replace handler is
  // needed because dump otherwise throws on invalid UTF-8.
  if (body.dump(-1, ' ', false, json::error_handler_t::replace).size() > kArchiveBodyLimit)
    return base::fail(std::string(kArchiveBodyText));
  if (management_token.size() < kArchiveTokenBytes) return base::fail(std::string(kArchiveNotReadyText));

  // The action and the token go into a copy made after the size check, so they do not count
  // towards the limit.
  json request = body;
  request["action"] = action;
  request["managementToken"] = management_token;
  // An answer belongs to the sign-in it was asked under; another account's
  // results never show.
  return account::relay_for_sign_in(services, kArchiveMethod, std::move(request), kArchiveAccountChangedText,
                                    kArchiveUnavailableText);
}

ServerArchiveSources ServerArchiveSources::of(remote::connection::Servers& servers, std::string_view server_id) {
  // Both callables keep a reference to the servers and must not outlive them; the id is copied
  // because the view may be gone by the time of a call.
  return {.runner =
              [&servers, server = std::string(server_id)](const json& body) {
                return remote::compute::personal_compute_operation(servers, server, "analysis_archive", body,
                                                                   false, std::nullopt);
              },
          .durable = [&servers, server = std::string(server_id)](
                         const json& body) { return analysis_archive_run(servers, server, body); }};
}

base::Result<json> list_archive(const ServerArchiveSources& sources, const json& body) {
  // A durable id goes to the durable source alone, whatever the action, so the runner never sees
  // it.
  const json& id = base::member_or_null(body, "id");
  if (id.is_string() && id.get_ref<const std::string&>().starts_with(kDurablePrefix))
    return sources.durable(body);
  auto runner = sources.runner(body);
  // For anything but a list, the runner's answer or error is final and the durable source is not
  // asked.
  if (base::member_or_null(body, "action") != "list") return runner;
  const auto durable = sources.durable(body);
  json items = json::array();
  json warnings = json::array();
  merge_source(runner, items, warnings);
  merge_source(durable, items, warnings);
  // A list fails only when it has no items but has a reason: failures "A" and "B" give "A；B". Two
  // empty answers without warnings are an ok, empty list.
  if (items.empty() && !warnings.empty()) {
    std::string joined;
    for (const json& warning : warnings) {
      if (!joined.empty()) joined += kArchiveWarningSeparator;
      joined += warning.get<std::string>();
    }
    return base::fail(std::move(joined));
  }
  return json{{"items", std::move(items)}, {"ok", true}, {"warnings", std::move(warnings)}};
}

base::Result<json> list_archive(remote::connection::Servers& servers, std::string_view server_id,
                                const json& body) {
  return list_archive(ServerArchiveSources::of(servers, server_id), body);
}

void register_analysis_archive_command(command::CommandTable& table, ArchiveCommandServices services) {
  ZELQA_ASSERT(services.account != nullptr && services.agent_url && services.management_token && services.rpc,
               "the archive command needs its services");
  // The services are shared because the rpc closure below holds them too and stays valid for as
  // long as the relay keeps it.
  const auto shared = std::make_shared<const ArchiveCommandServices>(std::move(services));
  table.add("analysis_archive",
            [shared](const command::CommandContext&, std::string action, json body) -> base::Result<json> {
              try {
                // Nothing is sent while the agent is not running.
                auto url = shared->agent_url();
                if (!url) return base::fail(std::string(kArchiveAgentNotReadyText));
                const std::string token = shared->management_token();
                // The origin is fixed here, so each call of this relay goes to the agent address
                // found at the start.
                const auto relay = ArchiveRelayServices::of(
                    shared->account, shared->account_home,
                    [shared, origin = std::move(*url)](std::string_view method, json request) {
                      return shared->rpc(origin, method, std::move(request));
                    });
                return archive_dispatch(relay, token, action, body);
              } catch (...) {
                return base::fail(std::string(kArchiveLostText));
              }
            });
}

}  // namespace zelqa::research
