/*
 * Builds the bash scripts of the runner protocol and carries one request through them. call_runner
 * takes the build from the links, sends the request script on the route its action declares, and
 * reads the reply; a reply that reports a missing runner leads to one install and a second send of
 * the same script. The links supply the sending, the build and the runtime text, and nothing here
 * keeps state between calls. What a request contains enters a script only as base64, and digests
 * are asserted to be hex before they are quoted.
 */
#include "remote/compute/runner_request.h"

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "remote/actions/compute_actions.h"
#include "remote/compute/detail/runner_texts.h"
#include "remote/compute/user_runtime.h"
#include "remote/connection/servers.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// An indent of -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8. The
// replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would throw
// instead.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Upper-case digits fail too. A text that passes holds no quote, backslash or line break, so the
// scripts can put it between single quotes as it is.
bool hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Both signs are needed before an install is started: a status of 78 without the marker, or the
// marker with another status, stays an ordinary failure.
bool runner_missing(const json& reply) {
  const std::string* err = base::member_text(reply, "stderr");
  return base::member_unsigned(reply, "exitCode") == std::uint64_t{kRunnerMissingExitCode} &&
         err != nullptr && err->find(kRunnerMissingMarker) != std::string::npos;
}

connection::ServerRequest execute(std::string_view server_id, std::string command,
                                  RunnerRoute route) {
  return {.server_id = std::string(server_id),
          .operation = "execute",
          .command = std::move(command),
          .actor = connection::RequestActor::application,
          .lane = route.lane,
          .timeout_seconds = route.timeout_seconds};
}

}  // namespace

// ordered_json keeps members in the order they are assigned, so these statements fix the order in
// the text; plain json would sort the keys.
std::string runner_request_json(const RunnerRequest& request) {
  ordered_json value;
  value["action"] = request.action;
  value["body"] = request.body;
  value["accountRef"] = request.account_ref;
  value["actor"] = request.actor == RunnerActor::agent ? "agent" : "user";
  return compact(value);
}

// Cuts at the first place where the installer's name stands with its parentheses. Everything after
// that point goes too, so whatever the request script calls must come earlier in the runtime text.
std::string_view runtime_without_installer(std::string_view runtime_text) {
  const auto at = runtime_text.find("zelqa_install_runtime()");
  return at == std::string_view::npos ? runtime_text : runtime_text.substr(0, at);
}

std::string runner_request_script(std::string_view runtime_text, std::string_view runner_sha256,
                                  const RunnerRequest& request,
                                  const std::optional<PrepareOrigin>& origin) {
  ZELQA_ASSERT(hex_digest(runner_sha256), "a build's digest is 64 lower-case hex digits");
  std::string origin_b64;
  if (origin) {
    // Six plain strings make a JSON array, so each value is known only by its position and the
    // order must not change. Without an origin the script still gets its ORIGIN line, with nothing
    // between the quotes.
    const ordered_json list = {origin->account_ref, origin->project_id, origin->session_id,
                               origin->request_id,  origin->call_id,    origin->args_hash};
    origin_b64 = base::base64_encode(compact(list));
  }
  std::string script(runtime_without_installer(runtime_text));
  // Keeps the next command off the runtime's last line. A text cut at the start of a line already
  // ends with a newline and gets no second one.
  if (!script.empty() && script.back() != '\n') script += '\n';
  // Ends the script before any Python starts, with the status and the stderr marker that
  // runner_missing looks for.
  script += "if ! zelqa_find_python; then echo ZELQA_RUNNER_MISSING >&2; exit 78; fi\n";
  // The runner keeps to the standard library: isolated (no environment
  // variables, no user or site folders) and without the site module's start,
  // which costs a short request much of its time.
  script += "\"$ZELQA_PYTHON\" -I -S - <<'ZELQA_REQUEST'\n";
  // Digests and base64 need no quoting inside a Python text.
  script += "RUNNER_SHA256 = '" + std::string(runner_sha256) + "'\n";
  script += "REQUEST = '" + base::base64_encode(runner_request_json(request)) + "'\n";
  script += "ORIGIN = '" + origin_b64 + "'\n";
  script += detail::runner_request_program();
  // The shell ends the heredoc only at a line that holds the marker alone, so the program must end
  // with a newline.
  if (script.back() != '\n') script += '\n';
  script += "ZELQA_REQUEST\n";
  // A Python that could not be started at all (126, 127) may be one the
  // search remembered as usable: the install checks every Python again.
  script += "zelqa_status=$?\n";
  // The status was saved right after the heredoc because each later command overwrites $?. Here
  // 127 becomes 78 with the marker, which call_runner answers with an install, while a status such
  // as 1 passes unchanged to the exit below.
  script += "case $zelqa_status in 126 | 127) echo ZELQA_RUNNER_MISSING >&2; exit 78 ;; esac\n";
  script += "exit $zelqa_status\n";
  return script;
}

std::string runner_install_script(std::string_view runtime_text, const RunnerBuild& build) {
  ZELQA_ASSERT(hex_digest(build.sha256), "a build's digest is 64 lower-case hex digits");
  std::string script(runtime_text);
  if (!script.empty() && script.back() != '\n') script += '\n';
  // When no Python can be prepared the script stops with 1, and call_runner reports that with the
  // stderr text.
  script += "zelqa_prepare_python || exit 1\n";
  script += "\"$ZELQA_PYTHON\" - <<'ZELQA_INSTALL'\n";
  script += "RUNNER_SHA256 = '" + build.sha256 + "'\n";
  // The compressed text goes in unescaped, so it must hold no single quote, backslash or line
  // break.
  script += "RUNNER = '" + build.compressed + "'\n";
  script += detail::runner_install_program();
  if (script.back() != '\n') script += '\n';
  // The heredoc's Python is the last command, so its exit status becomes the script's and a failed
  // install is seen as non-zero.
  script += "ZELQA_INSTALL\n";
  return script;
}

RunnerRoute runner_route(std::string_view action) {
  const auto declared = actions::find_compute_action(action);
  if (!declared) return {};
  // Only the declared control lane maps to control; any other declared lane becomes ordinary.
  return {.lane = declared->lane == actions::ActionLane::control ? connection::ServerLane::control
                                                                : connection::ServerLane::ordinary,
          .timeout_seconds = declared->timeout_seconds};
}

base::Result<json> runner_reply_answer(const json& reply) {
  if (base::member_unsigned(reply, "exitCode") != 0u)
    return base::fail(kRunnerFailedText +
                      base::member_string_or(reply, "stderr", kRunnerFailedHint));
  const std::string* out = base::member_text(reply, "stdout");
  if (out == nullptr) return base::fail(kRunnerResponseInvalidText);
  // With the depth limit: the answer travels on to callers that copy and
  // write it recursively.
  auto answer = base::parse_json_strict(*out);
  if (!answer || !answer->is_object()) return base::fail(kRunnerResponseInvalidText);
  // An "error" text fails the call even though the script ended with 0, and it is passed on
  // without the prefix used for a non-zero status.
  if (const std::string* error = base::member_text(*answer, "error")) return base::fail(*error);
  const auto result = answer->find("result");
  // An object with neither an "error" text nor a "result" counts as success with a null answer.
  return result == answer->end() ? json(nullptr) : std::move(*result);
}

// The two lambdas hold `servers` by reference, so the links must not outlive it.
RunnerLinks runner_links(connection::Servers& servers) {
  return {.send = [&servers](const connection::ServerRequest& one) { return servers.request(one); },
          .build = [&servers] { return workflow_runner(servers.node()); },
          .runtime_text = user_runtime_text()};
}

base::Result<json> call_runner(const RunnerLinks& links, std::string_view server_id,
                               const RunnerRequest& request,
                               const std::optional<PrepareOrigin>& origin) {
  // The build comes first because its digest is part of the script; when it fails, nothing is
  // sent.
  TRY_ASSIGN(const RunnerBuild build, links.build());
  const std::string script =
      runner_request_script(links.runtime_text, build.sha256, request, origin);
  const RunnerRoute route = runner_route(request.action);
  TRY_ASSIGN(json reply, links.send(execute(server_id, script, route)));
  // Only a reply can lead to an install; a send that fails returns its error at once.
  if (runner_missing(reply)) {
    // The install has its own lane and time-out, whatever the route of the request that needed it.
    TRY_ASSIGN(const json installed,
               links.send(execute(server_id, runner_install_script(links.runtime_text, build),
                                  {.lane = connection::ServerLane::ordinary,
                                   .timeout_seconds = kRunnerInstallTimeoutSeconds})));
    if (base::member_unsigned(installed, "exitCode") != 0u)
      return base::fail(kRunnerInstallFailedText +
                        base::member_string_or(installed, "stderr", kRunnerInstallHint));
    // Once only: a retry that again finds no runner is an ordinary failure.
    TRY_ASSIGN(reply, links.send(execute(server_id, script, route)));
  }
  return runner_reply_answer(reply);
}

}  // namespace zelqa::remote::compute
