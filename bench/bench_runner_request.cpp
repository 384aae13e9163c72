// A warm runner request ("status") end to end (the request script through
// the audited request on the control lane, the installed runner checked,
// loaded and asked) against the pooled plain "execute" of `true` on the same
// warm lane, in the same run, against the sshd peer on the loopback. To show
// where the time goes, the same road also runs the parts of the request
// script: finding and starting the account's Python (with the request's
// flags), and loading the runner for an action it refuses at once. Beside
// them, the same status by the road runner requests took before they kept
// anything: the account's Python started once more to check its version,
// and the runner's text, with every module it carries, compiled afresh on
// each request (today's script with those two steps put back). Figures:
// medians of many calls of each, in alternating rounds, and their ratios to
// the plain execute.
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup, which
// scripts/run-benchmarks runs around it, or `node tests/ssh/accounts.mjs
// setup build/tests/ssh/accounts`). Uses the program folder of the first
// account's real home (the runner and the Python remembered as checked), and
// removes it at the end.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "call_timing.h"
#include "peer_servers.h"
#include "remote/compute/runner_request.h"
#include "remote/compute/user_runtime.h"
#include "remote/compute/workflow_runner_builder.h"
#include "remote/connection/server_request.h"

namespace {

using namespace zelqa;
using bench::median;
using bench::time_calls;
using nlohmann::json;

constexpr int kRounds = 3;
constexpr int kPerRound = 15;

}  // namespace

int main() {
  const auto bench_servers = bench::start_peer_servers(0);
  if (!bench_servers) return 1;
  remote::connection::Servers& servers = *bench_servers->servers;
  const records::Host& host = bench_servers->host;
  const nlohmann::json& account = bench_servers->account;

  const auto build_started = std::chrono::steady_clock::now();
  const auto build = remote::compute::workflow_runner(servers.node());
  const double build_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_started)
          .count();
  if (!build) {
    std::fprintf(stderr, "runner build: %s\n", build.error().message.c_str());
    return 1;
  }
  const std::string runtime = remote::compute::user_runtime_text();
  const std::string account_ref(64, 'b');

  // One script on the control lane, audited like every runner request: it
  // counts when it exits 0 with an output `answered` accepts.
  const auto execute = [&](const std::string& command, const char* what,
                           bool (*answered)(const std::string&) = nullptr) {
    auto reply = remote::connection::ssh_server_request(
        servers, {.server_id = host.id,
                  .operation = "execute",
                  .command = command,
                  .lane = remote::connection::ServerLane::control,
                  .timeout_seconds = 30});
    const bool ok = reply && (*reply)["exitCode"] == 0 &&
                    (!answered || answered((*reply)["stdout"].get<std::string>()));
    if (!ok)
      std::fprintf(stderr, "%s: %s\n", what,
                   reply ? reply->dump().c_str() : reply.error().message.c_str());
    return ok;
  };
  const std::string python_only =
      std::string(remote::compute::runtime_without_installer(runtime)) +
      "\nif ! zelqa_find_python; then exit 78; fi\n\"$ZELQA_PYTHON\" -I -S -c pass\n";
  const std::string refused = remote::compute::runner_request_script(
      runtime, build->sha256, {.action = "no_such_action", .account_ref = account_ref});

  // Today's status script with the two costs of the earlier road put back.
  const auto put_back = [](std::string script, const std::string& from, const std::string& to) {
    const auto at = script.find(from);
    if (at == std::string::npos) {
      std::fprintf(stderr, "the request script no longer holds: %s\n", from.c_str());
      std::exit(1);
    }
    return script.replace(at, from.size(), to);
  };
  std::string uncached = remote::compute::runner_request_script(
      runtime, build->sha256, {.action = "status", .account_ref = account_ref});
  const std::string found_python =
      "if ! zelqa_find_python; then echo ZELQA_RUNNER_MISSING >&2; exit 78; fi\n";
  uncached = put_back(uncached, found_python,
                      found_python +
                          "\"$ZELQA_PYTHON\" -c 'import sys;sys.exit(sys.version_info < (3,9))' "
                          "|| exit 78\n");
  uncached = put_back(uncached, "tag, folder = sys.implementation.cache_tag,",
                      "tag, folder = None,");
  uncached = put_back(uncached, "runner = load_runner(path, found)\n",
                      "runner = load_runner(path, found)\n"
                      "for _name, _text in list(runner[\"_zelqa_texts\"].items()) + "
                      "list(runner[\"_zelqa_attached\"].items()):\n"
                      "    compile(base64.b64decode(_text), \"<%s>\" % _name, \"exec\")\n");

  const auto plain_call = [&] { return execute("true", "plain execute"); };
  const auto python_call = [&] { return execute(python_only, "python only"); };
  const auto load_call = [&] {
    return execute(refused, "runner load",
                   [](const std::string& out) { return out == "{\"error\":\"Unsupported action\"}\n"; });
  };
  const auto uncached_call = [&] {
    return execute(uncached, "status by the earlier road",
                   [](const std::string& out) { return out.starts_with("{\"result\":{"); });
  };
  const auto status_call = [&] {
    auto answer = remote::compute::call_runner(remote::compute::runner_links(servers), host.id,
                                               {.action = "status", .account_ref = account_ref});
    if (!answer) std::fprintf(stderr, "status: %s\n", answer.error().message.c_str());
    return answer && (*answer)["version"] == 1;
  };

  // Warm the lane, install the runner (the first status does), and let the
  // runner's state store exist.
  std::vector<double> first_status, ignored;
  if (!time_calls(3, ignored, plain_call) || !time_calls(1, first_status, status_call) ||
      !time_calls(2, ignored, status_call)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  std::vector<double> plain, python, load, status, before;
  for (int round = 0; round < kRounds; ++round) {
    if (!time_calls(kPerRound, plain, plain_call) || !time_calls(kPerRound, python, python_call) ||
        !time_calls(kPerRound, load, load_call) || !time_calls(kPerRound, status, status_call) ||
        !time_calls(kPerRound, before, uncached_call)) {
      std::fprintf(stderr, "a call failed\n");
      return 1;
    }
  }
  std::filesystem::remove_all(std::filesystem::path(account["home"].get<std::string>()) / "zelqa");

  const double p = median(plain), y = median(python), l = median(load), s = median(status),
               b = median(before);
  std::printf("runner build (assembly, SHA-256, gzip through Node), once: %.2f ms\n", build_ms);
  std::printf("first status (missing runner: request, install, request): %.2f ms\n",
              first_status.front());
  std::printf("pooled plain execute of true, control lane:  median %.2f ms (%zu calls)\n", p,
              plain.size());
  std::printf("find and start the account's Python:          median %.2f ms (%zu calls)\n", y,
              python.size());
  std::printf("request script, runner loaded, action refused: median %.2f ms (%zu calls)\n", l,
              load.size());
  std::printf("warm status request end to end:               median %.2f ms (%zu calls)\n", s,
              status.size());
  std::printf("status by the earlier road (Python checked apart, runner compiled whole): median %.2f ms (%zu calls)\n",
              b, before.size());
  std::printf("status / pooled plain execute: %.2f (earlier road %.2f)\n", s / p, b / p);
  std::printf("status / status by the earlier road: %.2f (target at most 0.5)\n", s / b);
  std::printf(
      "where the status time goes: SSH and audit %.2f ms, Python found and started %.2f ms, "
      "runner checked and loaded %.2f ms, status handler %.2f ms\n",
      p, y - p, l - y, s - l);
  return 0;
}
