// Latency of the SSH tool server: from a request line written to
// `zelqa --ssh-mcp` to its answer line read back, for "tools/list" and for a
// "tools/call" of `list_servers` (with the real account check: the session in
// a real Secret Service, the test hub confirming it), against the same two
// requests to a minimal tool server written with the MCP SDK's stdio server
// under Node (tests/peers/sdk_tool_server.mjs) that answers the same catalogue
// and the same server list, in the same run. Both servers
// are started and initialized once; rounds alternate between them. Figures:
// the median of each request on each server, and the ratios; "ping", which
// does no work, shows what the request loop itself costs.
//
// The tool server reads its files (the session stamp, hub.json, the registry)
// afresh on every call until their change lies a second in the past (see
// base/file_identity.h): the timed rounds start once the files written here
// have settled, so that they measure a server whose files are unchanged, as
// they are between a user's edits. A last figure times list_servers calls
// within a second of the registry being written again with the same list.
//
// Usage: bench_ssh_mcp [calls per round]   (default 200)
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file_identity.h"
#include "call_timing.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/signed_in_account.h"
#include "remote/connection/server_registry.h"
#include "testing/run_process.h"

namespace {

using namespace zelqa;
using bench::median;
using bench::time_calls;
using nlohmann::json;

constexpr int kRounds = 5;

// One tool server process, spoken to a line at a time.
class LineServer {
 public:
  LineServer(std::vector<std::string> argv,
             std::map<std::string, std::optional<std::string>, std::less<>> env)
      : child_(base::must(os::spawn({.argv = std::move(argv),
                                     .env = std::move(env),
                                     .stdin_mode = os::StdioMode::piped,
                                     .stdout_mode = os::StdioMode::piped,
                                     .stderr_mode = os::StdioMode::inherit}),
                          "the tool server starts")),
        input_(child_.take_stdin()),
        output_(child_.take_stdout()) {}

  // Writes `request` as a line and reads the next line; nothing when the
  // server ended or stayed silent for a minute.
  std::optional<std::string> exchange(const std::string& request) {
    if (!os::write_all(input_.get(), request)) return std::nullopt;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      pollfd ready{.fd = output_.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 60'000) <= 0) return std::nullopt;
      char chunk[65536];
      const auto got = os::read_some(output_.get(), chunk);
      if (!got || *got == 0) return std::nullopt;
      buffer_.append(chunk, *got);
    }
  }

  // Writes a notification, which gets no answer.
  bool notify(const std::string& message) {
    return static_cast<bool>(os::write_all(input_.get(), message));
  }

  ~LineServer() {
    input_.reset();
    (void)child_.wait_for(std::chrono::seconds(30));
  }

 private:
  os::Child child_;
  os::UniqueFd input_;
  os::UniqueFd output_;
  std::string buffer_;
};

std::string line(const json& message) { return message.dump() + "\n"; }

const std::string kInitialize = line({{"jsonrpc", "2.0"},
                                      {"id", 0},
                                      {"method", "initialize"},
                                      {"params",
                                       {{"protocolVersion", "2025-06-18"},
                                        {"capabilities", json::object()},
                                        {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
const std::string kInitialized =
    line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
const std::string kPing = line({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
const std::string kList = line({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
const std::string kCall =
    line({{"jsonrpc", "2.0"},
          {"id", 2},
          {"method", "tools/call"},
          {"params", {{"name", "list_servers"}, {"arguments", json::object()}}}});

// A request whose answer is a result holding what `expect` names.
auto timed(LineServer& server, const std::string& request, const char* expect) {
  return [&server, &request, expect] {
    const auto answer = server.exchange(request);
    if (!answer || answer->find("\"result\"") == std::string::npos ||
        answer->find(expect) == std::string::npos) {
      std::fprintf(stderr, "unexpected answer: %s\n", answer ? answer->c_str() : "(none)");
      return false;
    }
    return true;
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int per_round = argc > 1 ? std::atoi(argv[1]) : 200;
  if (per_round <= 0) {
    std::fprintf(stderr, "usage: bench_ssh_mcp [calls per round]\n");
    return 2;
  }
  auto account = peers::SignedInAccount::start();
  if (!account) {
    std::fprintf(stderr, "signed-in account: %s\n", account.error().message.c_str());
    return 1;
  }
  const auto home = (*account)->profile();
  const records::Host host{.id = "bench",
                           .name = "bench",
                           .host = "127.0.0.1",
                           .port = 22,
                           .username = "bench",
                           .worker_node_id = std::nullopt,
                           .auth = "password",
                           .selected = true,
                           .fingerprint = std::nullopt,
                           .host_key = "ssh-ed25519 AAAA"};
  if (!remote::connection::save_ssh_hosts(home, std::vector{host})) {
    std::fprintf(stderr, "cannot write the registry\n");
    return 1;
  }
  // The last of the files the server reads that this bench writes.
  const auto written = std::chrono::steady_clock::now();

  LineServer zelqa({ZELQA_EXE_PATH, "--ssh-mcp"}, {{"KAVREL_HOME", home.string()},
                                                   {"KAVREL_SSH_NODE", ZELQA_SSH_NODE},
                                                   {"KAVREL_SSH_SCRIPT", ZELQA_SSH_CLIENT}});
  LineServer sdk({zelqa::testing::node_on_path(), ZELQA_SDK_TOOL_SERVER, ZELQA_CATALOGUE_FILE,
                  (home / "ssh" / "hosts.json").string()},
                 {});
  for (LineServer* server : {&zelqa, &sdk}) {
    if (!server->exchange(kInitialize) || !server->notify(kInitialized)) {
      std::fprintf(stderr, "a server did not initialize\n");
      return 1;
    }
  }

  const auto zelqa_ping = timed(zelqa, kPing, "{}");
  const auto sdk_ping = timed(sdk, kPing, "{}");
  const auto zelqa_list = timed(zelqa, kList, "\"execute\"");
  const auto sdk_list = timed(sdk, kList, "\"execute\"");
  const auto zelqa_call = timed(zelqa, kCall, "bench");
  const auto sdk_call = timed(sdk, kCall, "bench");
  std::this_thread::sleep_until(written + base::kFileIdentitySettles + std::chrono::milliseconds(100));
  std::vector<double> ignored;
  if (!time_calls(20, ignored, zelqa_list) || !time_calls(20, ignored, sdk_list) ||
      !time_calls(20, ignored, zelqa_call) || !time_calls(20, ignored, sdk_call)) {
    std::fprintf(stderr, "warm-up failed\n");
    return 1;
  }
  std::vector<double> zp, sp, zl, sl, zc, sc;
  for (int round = 0; round < kRounds; ++round) {
    if (!time_calls(per_round, zp, zelqa_ping) || !time_calls(per_round, sp, sdk_ping) ||
        !time_calls(per_round, zl, zelqa_list) || !time_calls(per_round, sl, sdk_list) ||
        !time_calls(per_round, zc, zelqa_call) || !time_calls(per_round, sc, sdk_call)) {
      std::fprintf(stderr, "a request failed\n");
      return 1;
    }
  }
  // The registry written again with the same list: calls alternate between
  // the servers while its change is younger than a second.
  if (!remote::connection::save_ssh_hosts(home, std::vector{host})) {
    std::fprintf(stderr, "cannot write the registry again\n");
    return 1;
  }
  const auto rewritten = std::chrono::steady_clock::now();
  std::vector<double> zf, sf;
  while (zf.empty() || (zf.size() < static_cast<std::size_t>(per_round) &&
                        std::chrono::steady_clock::now() - rewritten < std::chrono::milliseconds(900))) {
    if (!time_calls(1, zf, zelqa_call) || !time_calls(1, sf, sdk_call)) {
      std::fprintf(stderr, "a request failed\n");
      return 1;
    }
  }
  std::printf("ping (the loop's own cost): zelqa --ssh-mcp median %.3f ms, SDK server %.3f ms\n",
              median(zp), median(sp));
  const double zlm = median(zl), slm = median(sl), zcm = median(zc), scm = median(sc);
  std::printf(
      "tools/list:              zelqa --ssh-mcp median %.3f ms, SDK server %.3f ms (%zu each)\n",
      zlm, slm, zl.size());
  std::printf(
      "tools/call list_servers: zelqa --ssh-mcp median %.3f ms, SDK server %.3f ms (%zu each)\n",
      zcm, scm, zc.size());
  std::printf("ratio tools/list: %.3f, ratio list_servers: %.3f (target at most 0.2 each)\n",
              zlm / slm, zcm / scm);
  const double zfm = median(zf), sfm = median(sf);
  std::printf(
      "list_servers within a second of the registry's rewrite: zelqa --ssh-mcp median %.3f ms, SDK server "
      "%.3f ms (%zu each), ratio %.3f\n",
      zfm, sfm, zf.size(), zfm / sfm);
  return 0;
}
