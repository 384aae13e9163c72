/*
 * Carries out project and conversation operations by calling the agent's methods and combining the
 * answers with work on local folders and files. Each answer is checked for its shape before a
 * member is used. The project operations give up quietly on a bad answer, whereas creating,
 * deleting and exporting a conversation report errors through `base::Result`. Deletion and export
 * also touch the disk, the first below the sessions folder and the second at the target path.
 */
#include "agent/rpc/session_workspace_ops.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "agent/files/servable_folder.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/session_files.h"
#include "app/local_path.h"
#include "base/atomic_file.h"
#include "net/http_client.h"

namespace zelqa::agent::rpc {

using nlohmann::json;

// The rename follows only when the agent answers that it created the project just now, so a
// project that already existed keeps the title it has.
void create_or_rename_workspace(const ProjectTitlesFile* titles, const std::string& url,
                                const std::string& workspace) {
  const auto created = dsh_method_call(titles, url, "workspace.create", {{"path", workspace}});
  if (!created || !created->is_object()) return;
  const auto flag = created->find("created");
  const auto project = created->find("workspace");
  // The end checks come before the dereferences they protect. The flag must be the JSON boolean: a
  // 1 or the text "true" does not compare equal to it.
  if (flag == created->end() || *flag != true || project == created->end() || !project->is_object()) return;
  const auto id = project->find("workspaceId");
  if (id == project->end() || !id->is_string()) return;
  static_cast<void>(dsh_method_call(titles, url, "workspace.rename",
                                    {{"workspaceId", *id}, {"title", std::string(kDefaultProjectTitle)}}));
}

namespace {

// The canonical form of an absolute, existing path; nothing otherwise.
std::optional<std::filesystem::path> canonical_folder(const std::string& path) {
  // This check has to come first, because `canonical` would resolve a relative path against the
  // working folder. It also resolves links and "..", so later comparisons see real locations:
  // "/work/x/../y" becomes "/work/y" when x is a plain folder.
  if (!app::validate_local_path(path)) return std::nullopt;
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

void list_workspaces(const ProjectTitlesFile* titles, const std::string& url,
                     const std::shared_ptr<files::FilesServer>& files_server,
                     const std::vector<std::string>& chosen_folders) {
  // The folders the user chose: the given ones and every project the user
  // made through the program's interface (the titles file, which only the
  // program writes). One that may not be served (the root, the home) would
  // make everything below it chosen, so it counts for nothing.
  const std::vector<std::filesystem::path> homes = files::user_homes();
  std::vector<std::filesystem::path> chosen;
  const auto choose = [&](const std::string& folder) {
    auto canonical = canonical_folder(folder);
    if (canonical && files::is_servable_folder(*canonical, homes)) chosen.push_back(std::move(*canonical));
  };
  for (const std::string& folder : chosen_folders) choose(folder);
  if (titles != nullptr) {
    // Only the member names matter here, since they are the folder paths. The titles themselves
    // are not looked at.
    const json names = titles->load();
    if (names.is_object()) {
      for (const auto& [folder, title] : names.items()) choose(folder);
    }
  }
  const auto listed = dsh_method_call(titles, url, "workspace.list", json::object());
  if (!listed || !listed->is_object() || !listed->contains("items") || !(*listed)["items"].is_array()) return;
  for (const auto& item : (*listed)["items"]) {
    if (!item.is_object()) continue;
    const auto path = item.find("path");
    // The agent's state file is outside input: only absolute, existing
    // folders may be served, never one resolved against our working folder,
    // and only inside a folder the user chose.
    if (path == item.end() || !path->is_string()) continue;
    const auto folder = canonical_folder(path->get<std::string>());
    // Both sides are canonical, so a link inside a chosen folder that leads elsewhere is judged by
    // where it leads. With nothing chosen, `none_of` holds for every project and none is offered.
    if (!folder || std::ranges::none_of(chosen, [&](const std::filesystem::path& outer) {
          return app::path_is_within(*folder, outer);
        })) {
      continue;
    }
    files::files_server_roots(files_server, path->get<std::string>());
  }
}

// A failed call returns its own error. An answer that arrives without a text "sessionId" gives
// `kNoSessionIdText` instead.
base::Result<std::string> new_dsh_session(const std::string& url, const std::string& workspace_id) {
  TRY_ASSIGN(const json created, dsh_method_call(url, "session.create", {{"workspaceId", workspace_id}}));
  if (!created.is_object()) return base::fail(std::string(kNoSessionIdText));
  const auto id = created.find("sessionId");
  if (id == created.end() || !id->is_string()) return base::fail(std::string(kNoSessionIdText));
  return id->get<std::string>();
}

bool is_deletable_session_id(std::string_view id) {
  // The id becomes part of file names in `clear_session_files`, so it must stay a single path
  // component: "session-a1" passes, while "session-../x" is refused for its dots and slash.
  return id.starts_with("session-") && id.find_first_of("/\\.") == std::string_view::npos;
}

base::Result<std::uint32_t> delete_session_for_good(const std::optional<std::string>& url,
                                                    const std::filesystem::path& sessions_dir,
                                                    const std::string& session_id) {
  // Checked before anything else happens, so a refused id neither archives in the agent nor
  // removes a file.
  if (!is_deletable_session_id(session_id)) return base::fail(std::string(kBadSessionIdText));
  if (url) {
    // The outcome is dropped on purpose, so that an agent which cannot be reached does not keep
    // the stored files from being removed.
    static_cast<void>(dsh_method_call(*url, "workspace.archiveSession", {{"sessionId", session_id}}));
  }
  return clear_session_files(sessions_dir, session_id);
}

namespace {

// Every byte but the unreserved characters as %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up is negative, and shifting it would give a negative
    // index into `kHex`. As unsigned, "é" in UTF-8 (C3 A9) becomes "%C3%A9", and a space (0x20)
    // becomes "%20".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
        byte == '-' || byte == '.' || byte == '_' || byte == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace

base::Result<void> export_session_zip(const std::string& url, const std::string& session_id,
                                      const std::filesystem::path& target) {
  net::HttpRequest request;
  request.method = "GET";
  request.url = url_origin(url) + "/api/session.export?sessionId=" + percent_encode(session_id) +
                "&includeDescendants=true";
  request.total_timeout = kSessionExportTimeout;
  request.use_proxy = false;
  // The cap is 1 GiB. The answer is held in memory as a whole before it is written, so this also
  // bounds the memory that an export's body can take.
  request.max_response_bytes = std::size_t{1024} * 1024 * 1024;
  if (const auto cookie = dsh_cookie(url, false)) request.headers.emplace_back("Cookie", *cookie);
  const auto answer = net::http_send(request);
  if (!answer) return base::fail(net::to_error(answer.error()).message);
  // An error answer can carry a body of its own. Returning here keeps that from replacing an
  // existing file at `target`.
  if (answer->status >= 400) return base::fail("HTTP status " + std::to_string(answer->status));
  return base::write_file_atomically(target, answer->body);
}

}  // namespace zelqa::agent::rpc
