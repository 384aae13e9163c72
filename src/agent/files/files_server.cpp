#include "agent/files/files_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/local_path.h"
#include "base/lingering_threads.h"
#include "base/uuid.h"

namespace zelqa::agent::files {
namespace {

using Clock = std::chrono::steady_clock;

// Files up to this size go out with the header in one send.
constexpr std::uint64_t kInlineBodyBytes = 64 * 1024;
// What is still read from a client after its answer, so that closing does not
// reset the connection before the answer arrives.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainWait{1000};

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, int flags, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool send_file(int fd, int file, std::uint64_t size, Clock::time_point deadline) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const ssize_t n = ::sendfile(fd, file, &offset, static_cast<std::size_t>(size - static_cast<std::uint64_t>(offset)));
    if (n > 0) continue;
    if (n == 0) return false;  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

// Reads until the first line is complete, the client stops sending, the
// limit of bytes is reached or the time is up. Nothing received is nothing.
std::string receive_head(int fd, Clock::time_point deadline) {
  std::string received(kFileRequestMaxBytes, '\0');
  std::size_t got = 0;
  while (got < received.size()) {
    if (!wait_for(fd, POLLIN, deadline)) break;
    const ssize_t n = ::recv(fd, received.data() + got, received.size() - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    const std::string_view fresh(received.data() + got, static_cast<std::size_t>(n));
    got += fresh.size();
    if (fresh.find('\n') != std::string_view::npos) break;
  }
  received.resize(got);
  return received;
}

// Ends the sending side and reads what the client still sends, for a short
// while, before the socket closes: closing with unread bytes would reset the
// connection and could destroy the answer on its way.
void close_gently(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + kDrainWait;
  char sink[4096];
  std::size_t drained = 0;
  while (drained < kDrainBytes && wait_for(fd, POLLIN, deadline)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

struct FilesServerShared {
  FilesServerShared(std::string token, std::vector<std::string> roots, std::function<bool()> login_valid,
                    FilesServerSettings settings)
      : token(std::move(token)), roots(std::move(roots)), login_valid(std::move(login_valid)), settings(settings) {}

  const std::string token;
  FilesServerRoots roots;
  const std::function<bool()> login_valid;
  const FilesServerSettings settings;
};

namespace {

void answer_error(int fd, int status, std::string_view text, Clock::time_point deadline) {
  std::string bytes = file_answer_head(status, "text/plain", text.size());
  bytes += text;
  send_all(fd, bytes, 0, deadline);
}

void serve_connection(os::UniqueFd connection, const std::shared_ptr<const FilesServerShared>& shared);

}  // namespace

FilesServer::FilesServer(std::shared_ptr<FilesServerShared> shared, os::UniqueFd listener, std::uint16_t port)
    : shared_(std::move(shared)), listener_(std::move(listener)), port_(port) {}

FilesServer::~FilesServer() {
  // Wakes the accept call, which then fails for good.
  ::shutdown(listener_.get(), SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
}

const std::string& FilesServer::token() const { return shared_->token; }

std::string FilesServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/f/" + shared_->token;
}

std::vector<std::string> FilesServer::roots() const { return shared_->roots.roots(); }

bool FilesServer::add_root(std::string folder) { return shared_->roots.add_root(std::move(folder)); }

std::shared_ptr<FilesServer> start_files_server(std::vector<std::string> initial_roots,
                                                std::function<bool()> login_valid, FilesServerSettings settings) {
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return nullptr;
  // The connections inherit this. On the loopback there is no path to be
  // fair to, and a pacing congestion control (the usual default) slows a
  // large transfer by a fifth or more; reno does not pace and is always
  // allowed. Without it the default stays.
  static constexpr char kCongestionControl[] = "reno";
  ::setsockopt(listener.get(), IPPROTO_TCP, TCP_CONGESTION, kCongestionControl, sizeof kCongestionControl - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return nullptr;
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return nullptr;

  std::string token = base::new_uuid_text();
  std::erase(token, '-');
  auto shared = std::make_shared<FilesServerShared>(std::move(token), std::move(initial_roots),
                                                   std::move(login_valid), settings);
  std::shared_ptr<FilesServer> server(new FilesServer(shared, std::move(listener), ntohs(address.sin_port)));
  server->accept_thread_ = std::thread([fd = server->listener_.get(), shared = std::shared_ptr<const FilesServerShared>(shared)] {
    // A client that goes away mid-answer makes the send fail, not the
    // program. Blocked here once, for the connection threads to inherit.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // One thread per connection; a finished one waits a while to take the
    // next connection. Starting a thread costs about as much as answering a
    // small picture, and a new thread often starts on the client's own
    // processor. Leaving the loop ends the waiting ones.
    base::LingeringThreads connection_threads;
    for (;;) {
      os::UniqueFd connection(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EINVAL || errno == EBADF) return;  // the server was stopped
        // Out of descriptors or memory: the next try waits a little rather
        // than spinning.
        if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // With no thread to be had, the connection closes unanswered.
      connection_threads.run([connection = std::move(connection), shared]() mutable {
        serve_connection(std::move(connection), shared);
      });
    }
  });
  return server;
}

void files_server_roots(const std::shared_ptr<FilesServer>& server, std::string_view folder) {
  if (!server) return;
  if (!app::validate_local_path(folder)) return;
  server->add_root(std::string(folder));
}

namespace {

void serve_connection(os::UniqueFd connection, const std::shared_ptr<const FilesServerShared>& shared) {
  const int fd = connection.get();
  const auto deadline = Clock::now() + shared->settings.request_wait;
  if (!shared->login_valid || !shared->login_valid()) {
    answer_error(fd, 401, "login required", deadline);
    close_gently(fd);
    return;
  }
  const std::string received = receive_head(fd, deadline);
  if (received.empty()) return;
  FileAnswer answer = serve_file_request(received, shared->token, shared->roots);
  if (answer.status != 200) {
    answer_error(fd, answer.status, answer.body, deadline);
  } else {
    std::string head = file_answer_head(200, answer.content_type, answer.size);
    if (answer.size <= kInlineBodyBytes) {
      // Small files go out with the header in one segment.
      const std::size_t head_size = head.size();
      head.resize(head_size + answer.size);
      std::size_t got = 0;
      while (got < answer.size) {
        const ssize_t n = ::pread(answer.file.get(), head.data() + head_size + got, answer.size - got,
                                  static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      if (got == answer.size) {
        send_all(fd, head, 0, deadline);
      } else {
        answer_error(fd, 404, "unreadable", deadline);
      }
    } else {
      // Corked, the header and the file leave in full segments.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
      if (send_all(fd, head, 0, deadline)) send_file(fd, answer.file.get(), answer.size, deadline);
      const int off = 0;
      ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }
  }
  close_gently(fd);
}

}  // namespace
}  // namespace zelqa::agent::files
