// The company-model bridge's cost: a non-streamed completion and the first
// chunk of a streamed one, each through the bridge (the real script under
// Node, the session from the real "zelqa --company-llm-session") as a ratio to
// the same request sent straight to the test hub's model service in the same
// run. Requests alternate; the figures are medians.
//
// The session lives in a Secret Service; the benchmark starts its own
// unlocked gnome-keyring on a private session bus, as the keyring tests do:
//
//   dbus-run-session -- build/bench/bench_company_llm [runs]
//
// (runs: measured requests of each kind, 201 unless given.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "account/account_context.h"
#include "agent/bridge/company_llm.h"
#include "app/paths.h"
#include "base/url.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "peers/hub_model_service.h"
#include "peers/signed_in_account.h"
#include "peers/test_hub.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using zelqa::base::must;
using nlohmann::json;

struct Target {
  std::uint16_t port = 0;
  std::string path;
  std::string token;
};

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string body_of(bool stream) {
  return json{{"model", "zelqa"},
              {"messages", json::array({json{{"role", "user"}, {"content", "请概括单细胞测序数据的质控步骤"}}})},
              {"max_tokens", 400},
              {"stream", stream}}
      .dump();
}

// One non-streamed completion, whole, through the program's HTTP client.
double completion_ms(const Target& target) {
  zelqa::net::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}{}", target.port, target.path);
  request.headers = {{"Authorization", "Bearer " + target.token}, {"Content-Type", "application/json"}};
  request.body = body_of(false);
  request.use_proxy = false;
  const auto start = Clock::now();
  const auto response = zelqa::net::http_send(request);
  const double ms = ms_since(start);
  if (!response || response->status != 200) {
    std::fprintf(stderr, "a completion failed\n");
    std::exit(1);
  }
  return ms;
}

// From connecting to the first event of a streamed completion, on a raw
// socket so that nothing waits for the rest.
double first_chunk_ms(const Target& target) {
  const std::string body = body_of(true);
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      target.path, target.port, target.token, body.size(), body);
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::fprintf(stderr, "a streamed request failed\n");
    std::exit(1);
  }
  std::string received;
  char buffer[4096];
  while (received.find("data: ") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      std::fprintf(stderr, "a stream ended before its first event\n");
      std::exit(1);
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  const double ms = ms_since(start);
  ::close(fd);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelqa;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 201;
  const int warm_up = 5;

  const auto signed_in = must(peers::SignedInAccount::start(), "an account signs in");
  const records::Session& session = signed_in->session();
  peers::TestHub* hub = &signed_in->hub();
  account::AccountContext context;
  const auto paths = app::derive_app_paths(signed_in->profile());

  agent::bridge::CompanyLlmSettings settings;
  settings.node = zelqa::testing::node_on_path();
  settings.script = std::filesystem::path(ZELQA_SOURCE_DIR) / "resources" / "scripts" / "company-llm.mjs";
  settings.executable = ZELQA_EXE_PATH;
  settings.app_version = "bench";
  agent::bridge::CompanyLlmSlot slot(settings);
  const auto bridge = must(agent::bridge::ensure_company_llm(slot, context, paths, {}), "the bridge starts");
  const auto bridge_url = must(base::Url::parse(bridge.url), "the bridge address");

  const Target through{static_cast<std::uint16_t>(bridge_url.port().value_or(0)), "/v1/chat/completions", bridge.token};
  const Target straight{hub->port(), std::string(peers::kHubChatPath), session.token};

  std::vector<double> via_bridge, direct, via_bridge_first, direct_first;
  for (int i = 0; i < warm_up + runs; ++i) {
    const double b = completion_ms(through);
    const double d = completion_ms(straight);
    const double bf = first_chunk_ms(through);
    const double df = first_chunk_ms(straight);
    if (i < warm_up) continue;
    via_bridge.push_back(b);
    direct.push_back(d);
    via_bridge_first.push_back(bf);
    direct_first.push_back(df);
  }
  const double b = median(via_bridge), d = median(direct);
  const double bf = median(via_bridge_first), df = median(direct_first);
  std::printf("%s", fmt::format("completion, median of {}: through the bridge {:.3f} ms, straight to the hub {:.3f} ms\n",
                                runs, b, d).c_str());
  std::printf("%s", fmt::format("ratio completion bridge / hub: {:.2f}\n", b / d).c_str());
  std::printf("%s", fmt::format("first streamed chunk, median of {}: through the bridge {:.3f} ms, straight {:.3f} ms\n",
                                runs, bf, df).c_str());
  std::printf("%s", fmt::format("ratio first chunk bridge / hub: {:.2f}\n", bf / df).c_str());
  return 0;
}
