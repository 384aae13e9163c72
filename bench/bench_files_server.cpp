// The local files server against nginx and Python's http.server, each
// serving the same files to the same loopback client in the same run, in
// alternating rounds of a fixed time each: small pictures (requests per
// second) and pictures of several MiB (MiB/s), one request per connection
// and, where the server
// allows it, many on one kept-alive connection. Our server runs its real
// login check against a test hub, as in the program.
//
// Needs nginx and python3 (`scripts/install-bench-deps`).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check.h"
#include "agent/files/files_server.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "signed_in.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace zelqa;
using Clock = std::chrono::steady_clock;

constexpr int kSmallFiles = 50;
constexpr std::size_t kSmallBytes = 16 * 1024;
constexpr int kLargeFiles = 4;
constexpr std::size_t kLargeBytes = 8 * 1024 * 1024;
// Each measurement runs for about its time (at least its least number of
// requests, at most its most), long enough for a stable median on the
// fastest server and bounded on the slowest.
struct Workload {
  int least;
  int most;
  std::chrono::milliseconds time;
};
constexpr Workload kSmallWork{200, 20000, std::chrono::milliseconds(400)};
constexpr Workload kLargeWork{24, 1000, std::chrono::milliseconds(600)};
constexpr int kRounds = 7;

void write_file(const fs::path& path, std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint16_t free_port() {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

os::UniqueFd connect_to(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

bool send_text(int fd, const std::string& text) {
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Reads one answer: the head, then Content-Length bytes, which are counted,
// not kept. The body's size, or -1 on a broken or failed answer; `head`
// holds the head (for the error message).
long long read_answer(int fd, std::string& head) {
  head.clear();
  static char chunk[256 * 1024];
  long long length = -1;
  long long body = 0;
  for (;;) {
    if (length >= 0 && body >= length) return length;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return -1;
    if (length >= 0) {
      body += n;
      continue;
    }
    head.append(chunk, static_cast<std::size_t>(n));
    const std::size_t head_end = head.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    if (!head.starts_with("HTTP/1.") || head.find(" 200 ") != 8) return -1;
    const auto at = head.find("Content-Length: ");
    if (at == std::string::npos || at > head_end) return -1;
    length = std::stoll(head.substr(at + 16));
    body = static_cast<long long>(head.size() - head_end - 4);
    head.resize(head_end);
  }
}

struct Server {
  std::string name;
  std::uint16_t port;
  std::function<std::string(const fs::path&)> target;  // the request target of a file
  bool keep_alive;
};

std::string request_for(const Server& server, const fs::path& file, bool close) {
  return "GET " + server.target(file) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

struct Outcome {
  int requests = 0;
  double seconds = 0;
  double bytes = 0;
};

// Requests the files in turn for the workload's time, bounded by its counts;
// fails loudly on an error.
Outcome run(const Server& server, const std::vector<fs::path>& files, Workload work, bool keep_alive) {
  std::string buffer;
  Outcome outcome;
  const auto started = Clock::now();
  const auto until = started + work.time;
  os::UniqueFd kept;
  for (int i = 0; i < work.most && (i < work.least || Clock::now() < until); ++i) {
    const fs::path& file = files[static_cast<std::size_t>(i) % files.size()];
    if (!keep_alive || !kept) kept = connect_to(server.port);
    if (!kept || !send_text(kept.get(), request_for(server, file, !keep_alive))) {
      std::fprintf(stderr, "%s: cannot send\n", server.name.c_str());
      std::exit(1);
    }
    const long long got = read_answer(kept.get(), buffer);
    if (got < 0) {
      std::fprintf(stderr, "%s: bad answer for %s: %.200s\n", server.name.c_str(), file.c_str(), buffer.c_str());
      std::exit(1);
    }
    outcome.bytes += static_cast<double>(got);
    ++outcome.requests;
    if (!keep_alive) kept.reset();
  }
  outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return outcome;
}

bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    if (connect_to(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

// Warms each server up, runs the alternating rounds and prints the medians
// and ratios.
void measure(const std::vector<Server>& servers, const std::vector<fs::path>& small,
             const std::vector<fs::path>& large) {
  // rps and MiB/s per server and connection mode, one value per round.
  std::map<std::string, std::vector<double>> rps;
  std::map<std::string, std::vector<double>> mibps;
  for (const Server& server : servers) {  // warm-up: caches, page cache, first threads
    run(server, small, {100, 100, {}}, false);
    run(server, large, {8, 8, {}}, false);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (std::size_t k = 0; k < servers.size(); ++k) {
      const Server& server = servers[(k + static_cast<std::size_t>(round)) % servers.size()];
      for (const bool keep_alive : {false, true}) {
        if (keep_alive && !server.keep_alive) continue;
        const std::string key = server.name + (keep_alive ? " keep-alive" : "");
        const Outcome small_run = run(server, small, kSmallWork, keep_alive);
        rps[key].push_back(small_run.requests / small_run.seconds);
        const Outcome large_run = run(server, large, kLargeWork, keep_alive);
        mibps[key].push_back(large_run.bytes / (1024.0 * 1024.0) / large_run.seconds);
      }
    }
  }

  std::printf("files server benchmark: %d small files of %zu KiB, %d large of %zu MiB, medians of %d rounds\n",
              kSmallFiles, kSmallBytes / 1024, kLargeFiles, kLargeBytes / (1024 * 1024), kRounds);
  // The lowest and highest round beside each median show how steady it is.
  for (const auto& [key, values] : rps) {
    const auto [rps_low, rps_high] = std::ranges::minmax(values);
    const auto [mibps_low, mibps_high] = std::ranges::minmax(mibps[key]);
    std::printf("%-18s %9.0f requests/s [%.0f-%.0f] (small)   %8.1f MiB/s [%.0f-%.0f] (large)\n", key.c_str(),
                median(values), rps_low, rps_high, median(mibps[key]), mibps_low, mibps_high);
  }
  const double our_rps = median(rps["ours"]);
  const double our_mibps = median(mibps["ours"]);
  std::printf("ratio ours / nginx (one request per connection): %.2f requests/s, %.2f MiB/s\n",
              our_rps / median(rps["nginx"]), our_mibps / median(mibps["nginx"]));
  std::printf("ratio ours / nginx keep-alive:                   %.2f requests/s, %.2f MiB/s\n",
              our_rps / median(rps["nginx keep-alive"]), our_mibps / median(mibps["nginx keep-alive"]));
  std::printf("ratio ours / python:                             %.2f requests/s, %.2f MiB/s\n",
              our_rps / median(rps["python"]), our_mibps / median(mibps["python"]));
}

}  // namespace

int main() {
  const bench::SignedIn account;
  const fs::path served = account.root() / "figures";
  fs::create_directories(served / "small");
  fs::create_directories(served / "large");
  std::vector<fs::path> small;
  std::vector<fs::path> large;
  for (int i = 0; i < kSmallFiles; ++i) {
    small.push_back(fs::path("small") / ("plot" + std::to_string(i) + ".png"));
    write_file(served / small.back(), kSmallBytes, static_cast<unsigned>(i));
  }
  for (int i = 0; i < kLargeFiles; ++i) {
    large.push_back(fs::path("large") / ("scan" + std::to_string(i) + ".png"));
    write_file(served / large.back(), kLargeBytes, static_cast<unsigned>(100 + i));
  }

  auto ours = agent::files::start_files_server(
      {account.root().string()},
      [context = account.account(), root = account.root()] {
        return account::ensure_hub_access(*context, root, "").has_value();
      });
  if (!ours) {
    std::fprintf(stderr, "the files server did not start\n");
    return 1;
  }

  zelqa::testing::TempDir scratch;
  const std::uint16_t nginx_port = free_port();
  {
    std::ofstream conf(scratch / "nginx.conf");
    // The worker reads the files as this user, as our server does.
    const passwd* user = ::getpwuid(::getuid());
    conf << "user " << (user != nullptr ? user->pw_name : "nobody") << ";\n";
    conf << "worker_processes 1;\ndaemon off;\npid " << (scratch / "nginx.pid").string() << ";\nerror_log "
         << (scratch / "error.log").string() << ";\nevents { worker_connections 1024; }\nhttp {\n"
         << "  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
         << "  types { image/png png; }\n  client_body_temp_path " << (scratch / "body").string() << ";\n"
         << "  proxy_temp_path " << (scratch / "proxy").string() << ";\n  fastcgi_temp_path "
         << (scratch / "fastcgi").string() << ";\n  uwsgi_temp_path " << (scratch / "uwsgi").string()
         << ";\n  scgi_temp_path " << (scratch / "scgi").string() << ";\n  server {\n    listen 127.0.0.1:"
         << nginx_port << ";\n    root " << served.string() << ";\n  }\n}\n";
  }
  os::SpawnOptions nginx_options;
  nginx_options.end_descendants_with_it = true;  // its worker ends with it
  nginx_options.argv = {"nginx", "-c", (scratch / "nginx.conf").string(), "-p", scratch.path().string(), "-e",
                        (scratch / "error.log").string()};
  auto nginx = os::spawn(nginx_options);
  const std::uint16_t python_port = free_port();
  os::SpawnOptions python_options;
  python_options.argv = {"python3", "-m", "http.server", std::to_string(python_port), "--bind", "127.0.0.1",
                         "--directory", served.string()};
  auto python = os::spawn(python_options);
  if (!nginx || !python || !wait_listening(nginx_port) || !wait_listening(python_port)) {
    std::fprintf(stderr, "nginx or python3 did not start (scripts/install-bench-deps installs them)\n");
    return 1;
  }

  const std::string ours_base = "/f/" + ours->token();
  const std::vector<Server> servers = {
      {"ours", ours->port(), [&](const fs::path& f) { return ours_base + (served / f).string(); }, false},
      {"nginx", nginx_port, [](const fs::path& f) { return "/" + f.string(); }, true},
      {"python", python_port, [](const fs::path& f) { return "/" + f.string(); }, false},
  };
  // The client runs in a process of its own, as the page's network process
  // does in the program: our server's threads then share the scheduler with
  // the client as nginx's worker does.
  std::fflush(stdout);
  const pid_t client = ::fork();
  if (client < 0) {
    std::fprintf(stderr, "cannot fork the client\n");
    return 1;
  }
  if (client == 0) {
    measure(servers, small, large);
    std::fflush(stdout);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(client, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
