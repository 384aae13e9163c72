// A durable "execute" of `true` (start, then status polls until the run has
// finished, its record written and closed) against the pooled plain
// "execute" of `true` (the audited server request), both on the same warm
// lanes of one account's servers, in the same run, against the sshd peer on
// the loopback. Figures: the median of many calls of each, in alternating
// rounds, and their ratio.
//
// Needs the SSH tests' accounts (the CTest fixture ssh.accounts.setup, or
// `node tests/ssh/accounts.mjs setup build/tests/ssh/accounts`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "call_timing.h"
#include "peer_servers.h"
#include "remote/connection/server_request.h"
#include "remote/execution/durable_execution.h"

namespace {

using namespace zelqa;
using bench::median;
using bench::time_calls;
using nlohmann::json;

constexpr int kRounds = 3;
constexpr int kPlainPerRound = 20;
constexpr int kDurablePerRound = 5;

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
    if (!reply) std::fprintf(stderr, "plain execute: %s\n", reply.error().message.c_str());
    return reply && (*reply)["exitCode"] == 0;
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
  if (!time_calls(3, ignored, plain_call) || !time_calls(2, ignored, durable_call)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  std::vector<double> plain, durable;
  for (int round = 0; round < kRounds; ++round) {
    if (!time_calls(kPlainPerRound, plain, plain_call) ||
        !time_calls(kDurablePerRound, durable, durable_call)) {
      std::fprintf(stderr, "a call failed\n");
      return 1;
    }
  }
  const double p = median(plain), d = median(durable);
  std::printf("pooled plain execute of true:  median %.2f ms (%zu calls)\n", p, plain.size());
  std::printf("durable execute of true:       median %.2f ms (%zu calls)\n", d, durable.size());
  std::printf("durable / pooled plain: %.2f (target at most 1.5)\n", d / p);
  return 0;
}
