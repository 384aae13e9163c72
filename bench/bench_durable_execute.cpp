// A durable "execute" of `true` (start, then status polls until the run has
// finished, its record written and closed) against two peers, all on the
// same warm lanes of one account's servers, in the same run, against the
// sshd peer on the loopback:
// - a durable run by hand over the same (control) connection: the command
//   started detached (`setsid nohup sh -c 'cmd > out 2> err; echo $? >
//   exit'`), then looks for the exit file at the same pauses as the durable
//   wait (at once, then 50, 100, 200, 500 ms), the last look reading the
//   output with it;
// - the pooled plain "execute" of `true` (the audited server request).
// Figures: the median of many calls of each, in alternating rounds, with
// the middle half of the calls beside it (a by-hand run whose first look
// comes before its end waits 50 ms more, so its calls fall in two groups),
// and the ratios.
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup, or
// `node tests/ssh/accounts.mjs setup build/tests/ssh/accounts`).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "call_timing.h"
#include "peer_servers.h"
#include "remote/connection/server_request.h"
#include "remote/execution/durable_execution.h"

namespace {

using namespace zelqa;
using bench::median;

// The value below which `share` of `values` lie.
double quantile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}
using bench::time_calls;
using nlohmann::json;

constexpr int kRounds = 6;
constexpr int kPlainPerRound = 20;
constexpr int kDurablePerRound = 5;
// The pauses before the looks of a wait, as durable_execution.cpp has them.
constexpr std::array kPauses = {0, 50, 100, 200, 500};
// The by-hand runs' folder under the account's home, removed at the end.
constexpr char kByHandFolder[] = ".zelqa-bench-by-hand";

}  // namespace

int main() {
  const auto bench_servers = bench::start_peer_servers(0);
  if (!bench_servers) return 1;
  remote::connection::Servers& servers = *bench_servers->servers;
  const records::Host& host = bench_servers->host;

  const auto plain_call = [&] {
    auto reply = remote::connection::ssh_server_request(
        servers, {.server_id = host.id,
                  .operation = "execute",
                  .command = "true",
                  .actor = remote::connection::RequestActor::model,
                  .timeout_seconds = 20});
    if (!reply || (*reply)["exitCode"] != 0)
      std::fprintf(stderr, "plain execute: %s\n",
                   reply ? reply->dump().c_str() : reply.error().message.c_str());
    return reply && (*reply)["exitCode"] == 0;
  };
  const auto control_call = [&](const std::string& command) {
    return remote::connection::ssh_server_request(
        servers, {.server_id = host.id,
                  .operation = "execute",
                  .command = command,
                  .actor = remote::connection::RequestActor::model,
                  .lane = remote::connection::ServerLane::control,
                  .timeout_seconds = 20});
  };
  const auto by_hand_call = [&] {
    auto started = control_call(
        std::string("set -e; umask 077; mkdir -p \"$HOME/") + kByHandFolder + "\"; d=$(mktemp -d \"$HOME/" +
        kByHandFolder + "/run-XXXXXX\"); cd \"$d\"; setsid nohup sh -c 'true > out 2> err; " +
        "echo $? > exit.tmp && mv exit.tmp exit' > /dev/null 2>&1 < /dev/null & echo \"$d\"");
    if (!started || (*started)["exitCode"] != 0) {
      std::fprintf(stderr, "by-hand start: %s\n",
                   started ? started->dump().c_str() : started.error().message.c_str());
      return false;
    }
    std::string folder = (*started)["stdout"];
    while (!folder.empty() && folder.back() == '\n') folder.pop_back();
    const std::string look = "cd '" + folder +
                             "' && if [ -e exit ]; then cat exit; base64 -w0 out; echo; "
                             "base64 -w0 err; echo; fi";
    for (std::size_t looks = 0; looks < 200; ++looks) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(kPauses[std::min(looks, kPauses.size() - 1)]));
      auto seen = control_call(look);
      if (!seen || (*seen)["exitCode"] != 0) {
        std::fprintf(stderr, "by-hand look: %s\n",
                     seen ? seen->dump().c_str() : seen.error().message.c_str());
        return false;
      }
      const std::string output = (*seen)["stdout"];
      if (output.empty()) continue;
      if (output.starts_with("0\n")) return true;
      std::fprintf(stderr, "by-hand look: %s\n", seen->dump().c_str());
      return false;
    }
    std::fprintf(stderr, "by-hand run never ended\n");
    return false;
  };
  // Each finished run is delivered, so the next identical call starts afresh.
  const remote::execution::ExecuteCall call{.scope = {.server_id = host.id, .session_id = "bench"},
                                            .command = "true"};
  const auto durable_call = [&] {
    auto answer = remote::execution::durable_execute(servers, call, {});
    if (!answer)
      std::fprintf(stderr, "durable execute: %s\n", answer.error().message.c_str());
    else if ((*answer)["state"] != "finished")
      std::fprintf(stderr, "durable execute: %s\n", answer->dump().c_str());
    return answer && (*answer)["state"] == "finished" && (*answer)["exitCode"] == 0;
  };

  // Warm both lanes: the ordinary one of the plain request, the control one
  // of the durable requests.
  std::vector<double> ignored;
  if (!time_calls(3, ignored, plain_call) || !time_calls(2, ignored, by_hand_call) ||
      !time_calls(2, ignored, durable_call)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  std::vector<double> plain, by_hand, durable;
  for (int round = 0; round < kRounds; ++round) {
    if (!time_calls(kPlainPerRound, plain, plain_call) ||
        !time_calls(kDurablePerRound, by_hand, by_hand_call) ||
        !time_calls(kDurablePerRound, durable, durable_call)) {
      std::fprintf(stderr, "a call failed\n");
      return 1;
    }
  }
  static_cast<void>(control_call(std::string("rm -rf -- \"$HOME/") + kByHandFolder + "\""));
  const double p = median(plain), h = median(by_hand), d = median(durable);
  const auto show = [](const char* what, double middle, const std::vector<double>& calls) {
    std::printf("%s median %.2f ms (%zu calls, middle half %.2f to %.2f)\n", what, middle, calls.size(),
                quantile(calls, 0.25), quantile(calls, 0.75));
  };
  show("pooled plain execute of true: ", p, plain);
  show("durable run by hand of true:  ", h, by_hand);
  show("durable execute of true:      ", d, durable);
  std::printf("durable / by hand: %.2f (target at most 1.5)\n", d / h);
  std::printf("durable / pooled plain: %.2f\n", d / p);
  return 0;
}
