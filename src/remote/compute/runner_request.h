// The remote runner protocol: every personal-compute operation is one short
// bash script on the server that finds the account's own Python, checks the
// installed runner file against the build's SHA-256, loads it (with the code
// compiled from it before, kept beside it in the account's runner root, when
// that can be trusted) and hands its `dispatch` one request. A missing runner, or one whose bytes are not the
// build's, is reported by exit status 78 and the marker
// "ZELQA_RUNNER_MISSING"; the desktop then installs the runner once and sends
// the same script once more. Both scripts go through the
// audited request as "execute".
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/compute/workflow_runner_builder.h"
#include "remote/connection/server_request.h"

namespace zelqa::remote::connection {
class Servers;
}  // namespace zelqa::remote::connection

namespace zelqa::remote::compute {

inline constexpr char kRunnerMissingMarker[] = "ZELQA_RUNNER_MISSING";
inline constexpr int kRunnerMissingExitCode = 78;
inline constexpr char kRunnerResponseInvalidText[] = "执行组件响应无效";
inline constexpr char kRunnerFailedText[] = "用户级执行组件失败：";
inline constexpr char kRunnerFailedHint[] = "请检查 Python 3 环境";
inline constexpr char kRunnerInstallFailedText[] = "服务器基础组件准备未完成：";
inline constexpr char kRunnerInstallHint[] = "请检查 Python 3 或系统安装权限";
inline constexpr char kRunnerChangedText[] = "执行组件校验失败，请重新配置服务器";
inline constexpr char kRunnerPathInvalidText[] = "Invalid runner path";

enum class RunnerActor { user, agent };

// One operation for the runner's `dispatch`.
struct RunnerRequest {
  // The operation's name ("status", "jobs", "workflow_plan", ...).
  std::string action;
  nlohmann::json body = nlohmann::json::object();
  // The signed-in account's reference: 64 lower-case hex digits.
  std::string account_ref;
  RunnerActor actor = RunnerActor::user;
};

// The provenance of one agent request to prepare a workflow environment; the
// runner records it beside every environment task that request creates.
struct PrepareOrigin {
  std::string account_ref;
  std::string project_id;
  std::string session_id;
  std::string request_id;
  std::string call_id;
  std::string args_hash;
};

// The request as compact JSON, its members in the order action, body,
// accountRef, actor.
std::string runner_request_json(const RunnerRequest& request);

// The runtime text up to its installer (the whole text when it has none):
// what finds Python without installing anything.
std::string_view runtime_without_installer(std::string_view runtime_text);

// The script of one request: the runtime without its installer, the line that
// ends with 78 and the marker when no Python is found, the request program
// with the build's SHA-256, the request and the origin, and its status, where
// a Python that could not be started ends with 78 and the marker too (the
// search may have remembered it as usable; the install checks again).
std::string runner_request_script(std::string_view runtime_text, std::string_view runner_sha256,
                                  const RunnerRequest& request,
                                  const std::optional<PrepareOrigin>& origin = std::nullopt);

// The install script: the whole runtime (installing a private Python when the
// account has none), then the program that writes "runner-<sha256>.py".
std::string runner_install_script(std::string_view runtime_text, const RunnerBuild& build);

// The lane and time-out of an operation as its declaration gives them (reads
// and stops on the control lane within 30 s, "bootstrap" 900 s, everything
// else 120 s); an action not declared goes on the ordinary lane with 120 s.
struct RunnerRoute {
  connection::ServerLane lane = connection::ServerLane::ordinary;
  std::uint64_t timeout_seconds = 120;
  friend bool operator==(const RunnerRoute&, const RunnerRoute&) = default;
};
RunnerRoute runner_route(std::string_view action);
inline constexpr std::uint64_t kRunnerInstallTimeoutSeconds = 900;

// The answer of a reply of the request script (exit status 0: the runner's
// one line of JSON; anything else: kRunnerFailedText with the stderr).
base::Result<nlohmann::json> runner_reply_answer(const nlohmann::json& reply);

// Sends one audited request; the seam between the protocol and the servers.
using RunnerSend = std::function<base::Result<nlohmann::json>(const connection::ServerRequest&)>;

// What a runner request reaches: the audited requests, the process's runner
// build and the whole user-owned runtime text. A test may answer any part.
struct RunnerLinks {
  RunnerSend send;
  std::function<base::Result<RunnerBuild>()> build;
  std::string runtime_text;
};

// The links of `servers`: their audited requests, the process's runner build
// (made with their Node on first use) and the program's user-owned runtime.
RunnerLinks runner_links(connection::Servers& servers);

// The one road of a request to the runner of the server `server_id`: the
// request script as "execute" for the application, on the lane and within
// the time-out of `runner_route`; when the runner is missing, the install
// and the same script once more; the answer of the last reply
// (`runner_reply_answer`), or the first error on the way (the build's, the
// send's, the install's).
base::Result<nlohmann::json> call_runner(const RunnerLinks& links, std::string_view server_id,
                                         const RunnerRequest& request,
                                         const std::optional<PrepareOrigin>& origin = std::nullopt);

}  // namespace zelqa::remote::compute
