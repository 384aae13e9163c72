#include "agent/files/files_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "agent/files/servable_folder.h"
#include "app/local_path.h"
#include "base/lingering_threads.h"
#include "base/uuid.h"

namespace zelqa::agent::files {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Files up to this size go out with the header in one send.
constexpr std::uint64_t kInlineBodyBytes = 64 * 1024;
// What is still read from a client after its answer, so that closing does not
// reset the connection before the answer arrives.
constexpr std::size_t kDrainBytes = 64 * 1024;
constexpr std::chrono::milliseconds kDrainWait{1000};
// Connections taken from the listener before those already held are read
// again, so that a flood of new ones cannot push out a request that arrived.
constexpr int kAcceptsPerRound = 64;
// The pause before accepting again when the program is out of open files or
// memory, instead of spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptPause{20};

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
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

// Sends all of `bytes`; gives up when the client takes nothing for `stall`.
bool send_all(int fd, std::string_view bytes, int flags, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd, POLLOUT, Clock::now() + stall)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sends the file's bytes; gives up when the client takes nothing for `stall`.
bool send_file(int fd, int file, std::uint64_t size, std::chrono::milliseconds stall) {
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < size) {
    const ssize_t n = ::sendfile(
        fd, file, &offset, static_cast<std::size_t>(size - static_cast<std::uint64_t>(offset)));
    if (n > 0) continue;
    if (n == 0) return false;  // the file shrank
    if (errno == EINTR) continue;
    if (errno != EAGAIN || !wait_for(fd, POLLOUT, Clock::now() + stall)) return false;
  }
  return true;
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

bool answer_error(int fd, int status, std::string_view text, std::chrono::milliseconds stall) {
  std::string bytes = file_answer_head(status, "text/plain", text.size());
  bytes += text;
  return send_all(fd, bytes, 0, stall);
}

}  // namespace

struct FilesServerShared {
  FilesServerShared(std::string token, std::vector<std::string> roots,
                    std::function<bool()> login_valid, FilesServerSettings settings)
      : token(std::move(token)),
        roots(std::move(roots)),
        login_valid(std::move(login_valid)),
        settings(settings) {}

  const std::string token;
  FilesServerRoots roots;
  const std::function<bool()> login_valid;
  const FilesServerSettings settings;
  std::atomic<std::size_t> serving{0};
};

namespace {

// Answers one request that carried the token, on a thread of its own; false
// when the answer could not be handed over whole.
bool serve_admitted(int fd, const std::string& rest, const FilesServerShared& shared) {
  const std::chrono::milliseconds stall = shared.settings.send_wait;
  if (!shared.login_valid || !shared.login_valid())
    return answer_error(fd, 401, "login required", stall);
  FileAnswer answer = serve_file_path(rest, shared.roots);
  if (answer.status != 200) return answer_error(fd, answer.status, answer.body, stall);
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
    if (got != answer.size) return answer_error(fd, 404, "unreadable", stall);
    return send_all(fd, head, 0, stall);
  }
  // Corked, the header and the file leave in full segments.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  const bool sent =
      send_all(fd, head, 0, stall) && send_file(fd, answer.file.get(), answer.size, stall);
  const int off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return sent;
}

// The accepting thread's work: it takes the connections, reads their request
// lines side by side without a thread each, refuses what lacks the token and
// closes those refusals gently, and hands each request with the token to a
// serving thread. Everything it holds is bounded: `most_waiting` connections,
// each for at most its wait, and `most_serving` requests being served.
class ConnectionIntake {
 public:
  ConnectionIntake(int listener, int stop, std::shared_ptr<FilesServerShared> shared)
      : listener_(listener), stop_(stop), shared_(std::move(shared)) {}

  // Until the stop descriptor becomes readable.
  void run() {
    std::vector<pollfd> polled;
    for (;;) {
      const auto now = Clock::now();
      const bool accepting = now >= accept_paused_until_;
      polled.clear();
      polled.push_back({stop_, POLLIN, 0});
      polled.push_back({accepting ? listener_ : -1, POLLIN, 0});
      auto wake = accepting ? Clock::time_point::max() : accept_paused_until_;
      for (const Waiting& waiting : waiting_) {
        polled.push_back({waiting.fd.get(), POLLIN, 0});
        wake = std::min(wake, waiting.deadline);
      }
      const int timeout = wake == Clock::time_point::max() ? -1 : milliseconds_until(wake);
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if (polled[0].revents != 0) return;
      // The connections held before this round, in the order of `polled`.
      std::deque<Waiting> held = std::exchange(waiting_, {});
      for (std::size_t i = 0; i < held.size(); ++i) {
        progress(std::move(held[i]), polled[i + 2].revents != 0);
      }
      if (polled[1].revents != 0) accept_some();
    }
  }

 private:
  struct Waiting {
    os::UniqueFd fd;
    Clock::time_point deadline;
    // The bytes of the request received so far.
    std::string head;
    // The refusal has been sent; what the client still sends is read away.
    bool draining = false;
    std::size_t drained = 0;
  };

  enum class Step { Wait, Ready, Close };

  // Reads what has arrived without waiting.
  Step read_head(Waiting& waiting) {
    for (;;) {
      const std::size_t had = waiting.head.size();
      waiting.head.resize(kFileRequestMaxBytes);
      const ssize_t n =
          ::recv(waiting.fd.get(), waiting.head.data() + had, kFileRequestMaxBytes - had, 0);
      waiting.head.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Wait;
      // The client ended its side: what it sent is its request.
      if (n == 0) return had == 0 ? Step::Close : Step::Ready;
      if (n < 0) return Step::Close;
      if (waiting.head.find('\n', had) != std::string::npos ||
          waiting.head.size() == kFileRequestMaxBytes) {
        return Step::Ready;
      }
    }
  }

  Step drain(Waiting& waiting) {
    char sink[4096];
    for (;;) {
      const ssize_t n = ::recv(waiting.fd.get(), sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Wait;
      if (n <= 0) return Step::Close;
      waiting.drained += static_cast<std::size_t>(n);
      if (waiting.drained >= kDrainBytes) return Step::Close;
    }
  }

  // One held connection after a round of waiting.
  void progress(Waiting waiting, bool readable) {
    Step step = Step::Wait;
    if (readable) step = waiting.draining ? drain(waiting) : read_head(waiting);
    if (step == Step::Wait && Clock::now() >= waiting.deadline) {
      // Out of time: a part of a request line is answered as it stands.
      step = waiting.draining || waiting.head.empty() ? Step::Close : Step::Ready;
    }
    if (step == Step::Wait) hold(std::move(waiting));
    if (step == Step::Ready) dispatch(std::move(waiting));
  }

  // Keeps a connection, closing the one held longest when there is no room.
  void hold(Waiting waiting) {
    if (waiting_.size() >= std::max<std::size_t>(shared_->settings.most_waiting, 1))
      waiting_.pop_front();
    waiting_.push_back(std::move(waiting));
  }

  void accept_some() {
    for (int i = 0; i < kAcceptsPerRound; ++i) {
      os::UniqueFd connection(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!connection) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of open files or memory: held connections go on, new ones wait.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          accept_paused_until_ = Clock::now() + kAcceptPause;
        return;
      }
      Waiting waiting{
          std::move(connection), Clock::now() + shared_->settings.request_wait, {}, false, 0};
      // A client usually sends its request with the connection; it is read
      // at once, before newer connections could push this one out.
      progress(std::move(waiting), true);
    }
  }

  // A complete request: refused here when it lacks the token, else served on
  // a thread of its own if one may run now, else closed unanswered.
  void dispatch(Waiting waiting) {
    auto admitted = admit_file_request(waiting.head, shared_->token);
    if (!admitted) {
      // A refusal is small and goes into an empty send buffer: it is sent
      // without waiting, and a client that does not take it loses it.
      static_cast<void>(answer_error(waiting.fd.get(), admitted.error().status,
                                     admitted.error().body, std::chrono::milliseconds(0)));
      ::shutdown(waiting.fd.get(), SHUT_WR);
      waiting.head = {};
      waiting.draining = true;
      waiting.deadline = Clock::now() + kDrainWait;
      hold(std::move(waiting));
      return;
    }
    // Only this thread adds to the count; the serving threads take away.
    std::atomic<std::size_t>& serving = shared_->serving;
    if (serving.load() >= shared_->settings.most_serving) return;
    serving.fetch_add(1);
    const bool started = threads_.run(
        [fd = std::move(waiting.fd), rest = std::move(*admitted), shared = shared_]() mutable {
          // An answer given up on is lost anyway: no reason to wait for the
          // client before closing.
          if (serve_admitted(fd.get(), rest, *shared)) close_gently(fd.get());
          fd = {};
          shared->serving.fetch_sub(1);
        });
    // With no thread to be had, the connection closes unanswered.
    if (!started) serving.fetch_sub(1);
  }

  const int listener_;
  const int stop_;
  const std::shared_ptr<FilesServerShared> shared_;
  // The oldest first.
  std::deque<Waiting> waiting_;
  Clock::time_point accept_paused_until_{};
  // One thread per request being served; a finished one waits a while to
  // take the next. Starting a thread costs about as much as answering a
  // small picture, and a new thread often starts on the client's own
  // processor. Its end (when the intake returns) ends the waiting ones.
  base::LingeringThreads threads_;
};

}  // namespace

FilesServer::FilesServer(std::shared_ptr<FilesServerShared> shared, os::UniqueFd listener,
                         os::UniqueFd stop, std::uint16_t port)
    : shared_(std::move(shared)),
      listener_(std::move(listener)),
      stop_(std::move(stop)),
      port_(port) {}

FilesServer::~FilesServer() {
  const std::uint64_t one = 1;
  static_cast<void>(::write(stop_.get(), &one, sizeof one));
  if (accept_thread_.joinable()) accept_thread_.join();
}

const std::string& FilesServer::token() const { return shared_->token; }

std::string FilesServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/f/" + shared_->token;
}

std::vector<std::string> FilesServer::roots() const { return shared_->roots.roots(); }

bool FilesServer::add_root(std::string folder) {
  return shared_->roots.add_root(std::move(folder));
}

std::size_t FilesServer::serving() const { return shared_->serving.load(); }

std::shared_ptr<FilesServer> start_files_server(std::vector<std::string> initial_roots,
                                                std::function<bool()> login_valid,
                                                FilesServerSettings settings) {
  os::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return nullptr;
  os::UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return nullptr;
  // The connections inherit this. On the loopback there is no path to be
  // fair to, and a pacing congestion control (the usual default) slows a
  // large transfer by a fifth or more; reno does not pace and is always
  // allowed. Without it the default stays.
  static constexpr char kCongestionControl[] = "reno";
  ::setsockopt(listener.get(), IPPROTO_TCP, TCP_CONGESTION, kCongestionControl,
               sizeof kCongestionControl - 1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return nullptr;
  }
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return nullptr;

  std::string token = base::new_uuid_text();
  std::erase(token, '-');
  auto shared = std::make_shared<FilesServerShared>(std::move(token), std::move(initial_roots),
                                                    std::move(login_valid), settings);
  std::shared_ptr<FilesServer> server(
      new FilesServer(shared, std::move(listener), std::move(stop), ntohs(address.sin_port)));
  server->accept_thread_ =
      std::thread([listener = server->listener_.get(), stop = server->stop_.get(), shared] {
        // A client that goes away mid-answer makes the send fail, not the
        // program. Blocked here once, for the serving threads to inherit.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        ConnectionIntake(listener, stop, shared).run();
      });
  return server;
}

void files_server_roots(const std::shared_ptr<FilesServer>& server, std::string_view folder) {
  if (!server) return;
  if (!app::validate_local_path(folder)) return;
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(folder), ec);
  if (ec || !is_servable_folder(canonical, user_homes())) return;
  server->add_root(std::string(folder));
}

}  // namespace zelqa::agent::files
