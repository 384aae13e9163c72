// A client of the files server on the loopback, as the agent's page is one:
// a connection, and one request sent and its whole answer read.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/unique_fd.h"
#include "testing/wait_limit.h"

namespace zelqa::agent::files {

inline os::UniqueFd connect_to(std::uint16_t port) {
  os::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return {};
  return fd;
}

// Sends `request` (and then nothing more) and reads the answer to the end of
// the stream, for as long as only a hang takes.
inline std::string exchange(std::uint16_t port, std::string_view request) {
  const os::UniqueFd fd = connect_to(port);
  if (!fd) return "<no connection>";
  if (!request.empty() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
    return "<send failed>";
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer + "<still open>";
}

}  // namespace zelqa::agent::files
