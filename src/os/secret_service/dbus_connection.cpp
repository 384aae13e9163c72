/*
 * Speaks the client side of D-Bus over a Unix stream socket. open() writes the authentication and
 * the Hello without waiting, so a refusal by the bus shows up only in the first reply() or
 * signal() that has to read. Both run the same loop: look among the kept messages, else let
 * receive() append bytes to input_ and take_messages() cut whole messages out of it, into replies_
 * or signals_. Waiting for one answer therefore also files the others that arrive meanwhile.
 * Failures travel up as texts in std::expected.
 */
#include "os/secret_service/dbus_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "base/ascii.h"

namespace zelqa::os::dbus {
namespace {

using Clock = std::chrono::steady_clock;

// Replies, and signals, not yet claimed are kept up to this many.
constexpr std::size_t kMaxUnclaimedReplies = 32;
// How long a write may block on a bus that does not read.
constexpr int kWriteTimeoutSeconds = 25;

// Undoes the %-escapes of an address value; nullopt when one is malformed.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Two digits must follow the '%'. In "a%2" the '%' is at 1, and 1 + 2 reaches the size 3, so
    // the value is malformed; "%2F" passes and gives 2 * 16 + 15 = 47, a slash.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = base::hex_digit_value(value[i + 1]);
    const int low = base::hex_digit_value(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Returns a connected socket that the caller must close, or -1 when no connection came about,
// which lets open() try the next name.
int connect_unix(const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The name must leave one byte of sun_path free: the zeroed address then already holds the NUL
  // that ends a path. Refusing an empty name also keeps the front() below valid.
  if (name.empty() || name.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, name.data(), name.size());
  // An abstract name (leading NUL) counts its exact length; a path its NUL too.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                             (name.front() == '\0' ? 0 : 1));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = 0;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each single send(), not a whole message; when it runs out, send() fails and write_all()
  // reports a broken connection. Reads need no such option, since receive() polls with a deadline.
  const timeval limit{kWriteTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

// EXTERNAL carries the user id as the hex of its decimal digits: id 1000 is the text "1000" and is
// sent as "31303030".
std::string hex_text(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    out.push_back(kDigits[(static_cast<unsigned char>(c) >> 4) & 0xF]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// The text of an error reply: its name, and its message when it carries one.
std::string error_text(const Message& message) {
  std::string text = message.error_name;
  // The body can be read as a string only if its signature starts with one. If that read fails,
  // the name alone remains.
  if (!message.signature.empty() && message.signature.front() == 's') {
    Reader reader = message.reader();
    const std::string detail = reader.string();
    if (reader.ok() && !detail.empty()) text += ": " + detail;
  }
  return text;
}

}  // namespace

std::vector<std::string> unix_socket_names(std::string_view address) {
  std::vector<std::string> names;
  while (!address.empty()) {
    // Without a ';' the end is npos, so substr() takes all that is left and the address becomes
    // empty, which ends the loop. Entries and pairs are both cut this way.
    const std::size_t end = address.find(';');
    std::string_view entry = address.substr(0, end);
    address = end == std::string_view::npos ? std::string_view() : address.substr(end + 1);
    if (!entry.starts_with("unix:")) continue;
    entry.remove_prefix(5);
    // From "unix:path=/run/a%20b,guid=12;tcp:host=x" only "/run/a b" results: the guid key matches
    // neither name below, and the tcp entry was skipped above.
    while (!entry.empty()) {
      const std::size_t comma = entry.find(',');
      const std::string_view pair = entry.substr(0, comma);
      entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, equals);
      auto value = unescape(pair.substr(equals + 1));
      // A malformed or empty value drops just this pair; the rest of the entry is still read.
      if (!value || value->empty()) continue;
      if (key == "path") names.push_back(*value);
      if (key == "abstract") names.push_back(std::string(1, '\0') + *value);
    }
  }
  return names;
}

std::string Connection::session_bus_address() {
  // Read only: the program changes its environment through os/environment.h
  // before any secret is touched.
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  // A relative folder is ignored, as it would depend on the working directory.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    return std::string("unix:path=") + runtime + "/bus";
  }
  // The empty text makes open() report that no session bus is known.
  return {};
}

std::expected<Connection, std::string> Connection::open(std::string_view address) {
  for (const std::string& name : unix_socket_names(address)) {
    const int fd = connect_unix(name);
    // Only a failed connect moves on to the next name. Once connected, a failed write ends open()
    // with its error.
    if (fd < 0) continue;
    // The connection owns fd from here on, so the early returns below close it.
    Connection connection(fd);
    // The authentication, BEGIN and Hello go out together; the bus answers
    // them in order, and the first reply read checks the answer "OK".
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex_text(std::to_string(::getuid())) +
                             "\r\nBEGIN\r\n";
    if (auto written = connection.write_all(auth); !written) return std::unexpected(written.error());
    auto hello = connection.send({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                                  "", ""});
    if (!hello) return std::unexpected(hello.error());
    // The bus demands Hello as the first call on a connection. Keeping its serial lets
    // take_messages() pick out the answer, which no caller waits for.
    connection.hello_serial_ = *hello;
    return connection;
  }
  return std::unexpected(address.empty() ? "no session bus is known (DBUS_SESSION_BUS_ADDRESS is not set)"
                                          : "the session bus cannot be reached");
}

// The source is left with -1, so its destructor does not close the socket that now belongs here.
Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      next_serial_(other.next_serial_),
      hello_serial_(other.hello_serial_),
      authenticated_(other.authenticated_),
      input_(std::move(other.input_)),
      replies_(std::move(other.replies_)),
      signals_(std::move(other.signals_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this test a self-move would close the socket and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    next_serial_ = other.next_serial_;
    hello_serial_ = other.hello_serial_;
    authenticated_ = other.authenticated_;
    input_ = std::move(other.input_);
    replies_ = std::move(other.replies_);
    signals_ = std::move(other.signals_);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Connection::write_all(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished bus into an error return; otherwise SIGPIPE could end the
    // process. send() may take only part of the data, and the loop sends the rest.
    const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return std::unexpected("the session bus connection broke");
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<std::uint32_t, std::string> Connection::send(const Call& call) {
  const std::uint32_t serial = next_serial_;
  // D-Bus forbids serial 0, so the count wraps from UINT32_MAX to 1. A call that then fails to
  // encode still uses up its serial.
  next_serial_ = next_serial_ == UINT32_MAX ? 1 : next_serial_ + 1;
  auto message = encode_call(call, serial);
  if (!message) return std::unexpected(message.error());
  if (auto written = write_all(*message); !written) return std::unexpected(written.error());
  return serial;
}

std::expected<void, std::string> Connection::receive(Clock::time_point deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::unexpected("the Secret Service did not answer in time");
    pollfd ready{fd_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected("the session bus connection broke");
    // The deadline test at the top of the loop decides whether time is really up.
    if (polled == 0) continue;
    char buffer[16384];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected("the session bus closed the connection");
    // One read may bring part of a message or several at once; take_messages() finds the borders.
    input_.append(buffer, static_cast<std::size_t>(got));
    return {};
  }
}

std::expected<void, std::string> Connection::take_messages() {
  if (!authenticated_) {
    const std::size_t line_end = input_.find("\r\n");
    if (line_end == std::string::npos) {
      // An answer line still without its end after 512 bytes is refused, so input_ cannot grow
      // while waiting for it.
      if (input_.size() > 512) return std::unexpected("the session bus answered the authentication wrongly");
      return {};
    }
    if (!input_.starts_with("OK ")) return std::unexpected("the session bus refused the authentication");
    // Only the line goes: the bytes after it may already be messages, since BEGIN and Hello were
    // sent along with the authentication.
    input_.erase(0, line_end + 2);
    authenticated_ = true;
  }
  while (input_.size() >= kFixedHeaderSize) {
    const auto size = message_size(input_);
    if (!size) return std::unexpected("the session bus sent a malformed message: " + size.error());
    // The incomplete message stays in input_ until a later receive() completes it.
    if (input_.size() < *size) break;
    auto message = decode_message(std::string_view(input_).substr(0, *size));
    // Removed before the result is tested, so a message that failed to decode is not met again by
    // a later call.
    input_.erase(0, *size);
    if (!message) return std::unexpected("the session bus sent a malformed message: " + message.error());
    // Calls to us are not asked for; replies and signals are kept. The Hello's
    // answer (our unique name) is not needed, but its refusal is.
    const bool reply = message->type == MessageType::method_return || message->type == MessageType::error;
    if (reply && message->reply_serial == hello_serial_) {
      if (message->type == MessageType::error) return std::unexpected(error_text(*message));
      continue;
    }
    if (message->type == MessageType::signal) {
      // When the list is full the oldest signal is lost, so one left unclaimed for long may be
      // gone.
      if (signals_.size() >= kMaxUnclaimedReplies) signals_.erase(signals_.begin());
      signals_.push_back(std::move(*message));
      continue;
    }
    if (!reply) continue;
    // The oldest unclaimed answer makes room, never the newest.
    if (replies_.size() >= kMaxUnclaimedReplies) replies_.erase(replies_.begin());
    replies_.insert_or_assign(message->reply_serial, std::move(*message));
  }
  return {};
}

std::expected<Message, std::string> Connection::reply(std::uint32_t serial, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looked up before the deadline is tested, so a reply already filed is returned even with a
    // zero timeout. Taking it removes it: a serial can be claimed once, and a second wait for it
    // runs into the timeout. A reply that comes too late stays filed until claimed or pushed out.
    if (auto found = replies_.find(serial); found != replies_.end()) {
      Message message = std::move(found->second);
      replies_.erase(found);
      if (message.type == MessageType::error) return std::unexpected(error_text(message));
      return message;
    }
    if (auto received = receive(deadline); !received) return std::unexpected(received.error());
    if (auto taken = take_messages(); !taken) return std::unexpected(taken.error());
  }
}

std::expected<Message, std::string> Connection::signal(std::string_view sender, std::string_view path,
                                                       std::string_view interface, std::string_view member,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Takes the oldest match, which may have arrived during an earlier wait for something else.
    // Signals that do not match stay in the list for later calls.
    const auto found = std::ranges::find_if(signals_, [&](const Message& message) {
      return message.sender == sender && message.path == path && message.interface == interface &&
             message.member == member;
    });
    if (found != signals_.end()) {
      Message message = std::move(*found);
      signals_.erase(found);
      return message;
    }
    if (auto received = receive(deadline); !received) return std::unexpected(received.error());
    if (auto taken = take_messages(); !taken) return std::unexpected(taken.error());
  }
}

std::expected<Message, std::string> Connection::call(const Call& call, std::chrono::milliseconds timeout) {
  // The timeout starts only after the write, which has its own limit, so the whole call may last
  // longer than `timeout`.
  auto serial = send(call);
  if (!serial) return std::unexpected(serial.error());
  return reply(*serial, timeout);
}

}  // namespace zelqa::os::dbus
