/*
 * Answers archive requests for durable executions by running a Python program on the server, and
 * routes exports either there or to the runner. Local record folders are read first to find the
 * scopes that fit the asked conversation and project. Their names go into the request body, which
 * travels together with the program inside one shell command, and the JSON the program prints
 * becomes the answer. export_archive builds such a request from a selection and chooses the route
 * by the archive id.
 */
#include "research/archive_export.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "remote/compute/personal_compute.h"
#include "remote/connection/server_request.h"
#include "remote/connection/servers.h"
#include "remote/conversation/conversation_context.h"
#include "remote/execution/execution_archive.h"
#include "remote/execution/execution_request.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kDurableArchivePrefix = "ssh--";
constexpr std::uint64_t kArchiveRequestSeconds = 120;

// Whether one record of a scope folder names this request's conversation
// and project, and its scope is the folder's own name.
bool record_matches(remote::connection::Servers& servers, std::string_view server_id,
                    const fs::path& file, const std::string& scope, const json& session_id,
                    const json& project_id) {
  // A file that cannot be read or parsed simply does not match, so one bad record does not fail
  // the whole lookup.
  const auto content = base::read_whole_file(file);
  if (!content) return false;
  const json record = base::parse_json_strict(*content).value_or(json(json::value_t::discarded));
  if (!record.is_object() || !record.contains("sessionId") || !record["sessionId"].is_string())
    return false;
  // A session or project that is not text, such as the null of a missing member, filters nothing.
  if (session_id.is_string() && record["sessionId"] != session_id) return false;
  // The scope is computed again from the home folder, the server id and the record's session. A
  // record lying in a folder of another name, such as one made for a different server, does not
  // count.
  const remote::execution::ExecutionScope record_scope{
      .server_id = std::string(server_id), .session_id = record["sessionId"].get<std::string>()};
  if (remote::execution::execution_scope(servers.home().string(), record_scope) != scope)
    return false;
  // The project is looked up through the conversation, not read from the record; a failed lookup
  // counts as no match.
  if (project_id.is_string()) {
    const auto context = remote::conversation::check_conversation_server(
        servers.home() / "dsh-home", record["sessionId"].get<std::string>());
    if (!context || !context->is_object() || context->value("projectId", json()) != project_id)
      return false;
  }
  return true;
}

// The scope folders under "ssh-executions" that hold a matching record, in
// listing order; an unreadable folder gives none.
std::vector<std::string> matching_scopes(remote::connection::Servers& servers,
                                         std::string_view server_id, const json& session_id,
                                         const json& project_id) {
  std::vector<std::string> scopes;
  std::error_code error;
  // The error_code overloads keep a missing folder from throwing. If moving to the next entry
  // fails midway, the walk ends and the scopes found so far are kept.
  for (fs::directory_iterator folders(servers.home() / "ssh-executions", error), end;
       !error && folders != end; folders.increment(error)) {
    // is_directory follows links, so a link to a folder needs its own check to be skipped.
    if (!folders->is_directory(error) || folders->is_symlink(error)) continue;
    const std::string scope = folders->path().filename().string();
    std::error_code inner;
    for (fs::directory_iterator files(folders->path(), inner), last; !inner && files != last;
         files.increment(inner)) {
      if (files->is_symlink(inner) || !files->is_regular_file(inner)) continue;
      if (record_matches(servers, server_id, files->path(), scope, session_id, project_id)) {
        scopes.push_back(scope);
        // One matching record is enough; going on would list the same scope again.
        break;
      }
    }
  }
  return scopes;
}

}  // namespace

base::Result<json> analysis_archive_run(remote::connection::Servers& servers,
                                        std::string_view server_id, json body) {
  const std::vector<std::string> scopes =
      matching_scopes(servers, server_id, base::member_or_null(body, "sessionId"),
                      base::member_or_null(body, "projectId"));
  // With no scopes, a list is answered here without a server request. Other actions still go out
  // with an empty "scopes" and get the program's answer.
  if (scopes.empty() && body.is_object() && body.value("action", json()) == "list")
    return json{{"items", json::array()}, {"ok", true}};
  if (!body.is_object()) body = json::object();
  // Set after the caller's members, so a "scopes" already in the body is replaced by the names
  // found here.
  body["scopes"] = scopes;
  // Base64 text holds no quote or line break, so neither the program nor the body can end the
  // Python string or the here-document early. The quoted delimiter stops the shell from expanding
  // anything inside. The program is run under a module name other than "__main__", and then its
  // direct_request is called with the decoded body.
  const std::string command =
      "python3 - <<'ZELQA_ARCHIVE_REQUEST'\n"
      "import base64,json\n"
      "g={'__name__':'zelqa_archive'}\n"
      "exec(compile(base64.b64decode('" +
      base::base64_encode(remote::execution::execution_archive_program()) +
      "'),'<archive>','exec'),g)\n"
      "print(json.dumps(g['direct_request'](json.loads(base64.b64decode('" +
      base::base64_encode(body.dump()) +
      "')))))\n"
      "ZELQA_ARCHIVE_REQUEST";
  TRY_ASSIGN(const json reply, remote::connection::ssh_server_request(
                                   servers, {.server_id = std::string(server_id),
                                             .operation = "execute",
                                             .command = command,
                                             .timeout_seconds = kArchiveRequestSeconds}));
  // The exit code is looked at before the output, so what a failed run printed is never parsed as
  // an answer.
  if (base::member_unsigned(reply, "exitCode") != 0u)
    return base::fail(std::string(kServerArchiveUnreadableText));
  auto answer = base::parse_json_strict(base::member_string_or(reply, "stdout"));
  if (!answer) return base::fail(std::string(kServerArchiveAnswerInvalidText));
  return std::move(*answer);
}

base::Result<json> export_archive(remote::connection::Servers& servers, std::string_view server_id,
                                  const json& source) {
  const json archive_id = base::member_or_null(source, "archiveId");
  if (!archive_id.is_string())
    return remote::compute::personal_compute_operation(servers, server_id, "export", source, false,
                                                       std::nullopt);
  // Only these members are passed on; anything else in the selection is dropped. A null session or
  // project leaves matching_scopes unfiltered on that point.
  json request = {{"action", "export"},
                  {"id", archive_id},
                  {"paths", base::member_or_null(source, "paths")},
                  {"projectId", base::member_or_null(source, "projectId")},
                  {"sessionId", base::member_or_null(source, "sessionId")}};
  if (archive_id.get<std::string>().starts_with(kDurableArchivePrefix))
    return analysis_archive_run(servers, server_id, std::move(request));
  return remote::compute::personal_compute_operation(servers, server_id, "analysis_archive",
                                                     request, false, std::nullopt);
}

}  // namespace zelqa::research
