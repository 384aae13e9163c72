#include "remote/connection/server_files.h"

#include <algorithm>
#include <array>

#include "remote/connection/ssh_connection.h"

namespace zelqa::remote::connection {
namespace {

constexpr std::array<std::string_view, 4> kBodyMembers = {"path", "offset", "limit", "showHidden"};

// Only the listing's own members may reach the request: anything else could
// replace a member of the connection object.
bool is_listing_body(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  return std::ranges::all_of(body.items(), [](const auto& item) {
    return std::ranges::find(kBodyMembers, item.key()) != kBodyMembers.end();
  });
}

}  // namespace

base::Result<nlohmann::json> ssh_server_files(Servers& servers, std::string_view server_id,
                                              const nlohmann::json& body) {
  if (!is_listing_body(body)) return base::fail(kListingBodyText);
  TRY_ASSIGN(nlohmann::json request,
             ssh_connection_for(servers.store(), servers.home(), server_id));
  request.update(body);
  request["operation"] = "files";
  request["timeoutSeconds"] = 30;
  request["controlLane"] = true;
  return servers.runtime_call(request);
}

}  // namespace zelqa::remote::connection
