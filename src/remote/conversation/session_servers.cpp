/*
 * Keeps a conversation's list of servers ordered by last use, by reading the old list, moving the
 * given server to the front and replacing the file atomically. An unusable old list counts as
 * empty, so it does not block the new entry.
 */
#include "remote/conversation/session_servers.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;

json server_list(const std::filesystem::path& file) {
  const auto text = base::read_whole_file(file);
  if (!text) return json::array();
  auto parsed = base::parse_json_strict(*text);
  // One element that is not a string discards the whole list, not just that element.
  if (!parsed || !parsed->is_array() ||
      !std::ranges::all_of(*parsed, [](const json& id) { return id.is_string(); }))
    return json::array();
  return std::move(*parsed);
}

}  // namespace

base::Result<void> record_session_server(const std::filesystem::path& dsh_home,
                                         std::string_view session_id, std::string_view server_id) {
  // Called for its id check alone; the context it returns is dropped. It must stay ahead of the
  // folder and file steps, since the id names the file.
  TRY(conversation_context(dsh_home, std::string(session_id)));
  const auto folder = dsh_home / "session-servers";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail(error.message());
  const std::string id(session_id);
  const auto file = folder / (id + ".json");
  json servers = server_list(file);
  // Removing before inserting keeps the id single: recording b on [a, b, c] gives [b, a, c].
  servers.erase(std::remove(servers.begin(), servers.end(), json(server_id)), servers.end());
  servers.insert(servers.begin(), json(server_id));
  return base::write_file_atomically(
      file, servers.dump(-1, ' ', false, json::error_handler_t::replace),
      {.temporary_name = base::TemporaryName{.prefix = id + "-", .suffix = ".tmp"}});
}

}  // namespace zelqa::remote::conversation
