// A connection to a D-Bus message bus over its Unix socket: EXTERNAL
// authentication (the kernel vouches for our user id), the bus's Hello, and
// method calls whose replies are waited for with a time limit. Calls may be
// sent before earlier replies arrive, so that independent calls share one
// round trip; the authentication and the Hello share the first one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "os/secret_service/dbus_message.h"

namespace zelqa::os::dbus {

class Connection {
 public:
  // Connects to the first address of `address` (a D-Bus address list such as
  // "unix:path=/run/user/1000/bus") that accepts, and starts authenticating.
  static std::expected<Connection, std::string> open(std::string_view address);
  // The session bus address of this process's environment, the
  // XDG_RUNTIME_DIR's "bus" socket when none is set.
  static std::string session_bus_address();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends a call; the serial identifies its reply.
  std::expected<std::uint32_t, std::string> send(const Call& call);
  // The method return of the call `serial`. An error reply becomes its name
  // and message as the error text; so does a reply not in time (`timeout`).
  std::expected<Message, std::string> reply(std::uint32_t serial, std::chrono::milliseconds timeout);
  std::expected<Message, std::string> call(const Call& call, std::chrono::milliseconds timeout);
  // The first signal `member` of `interface` on `path` sent by the connection
  // `sender` (a unique name), waited for until `timeout`. The bus routes only
  // the signals a match rule (the bus's AddMatch) asked for, besides those
  // sent to us alone, so the sender is checked here too.
  std::expected<Message, std::string> signal(std::string_view sender, std::string_view path,
                                             std::string_view interface, std::string_view member,
                                             std::chrono::milliseconds timeout);

 private:
  explicit Connection(int fd) : fd_(fd) {}
  std::expected<void, std::string> write_all(std::string_view data);
  std::expected<void, std::string> receive(std::chrono::steady_clock::time_point deadline);
  std::expected<void, std::string> take_messages();

  int fd_ = -1;
  std::uint32_t next_serial_ = 1;
  std::uint32_t hello_serial_ = 0;
  bool authenticated_ = false;
  std::string input_;
  // Replies that arrived while another was awaited, by the serial they
  // answer; a bus sends no reply unasked, so a few places suffice.
  std::map<std::uint32_t, Message> replies_;
  // Signals not yet claimed, oldest first; a few places suffice too.
  std::vector<Message> signals_;
};

// "unix:path=..." and "unix:abstract=..." entries of an address list, with
// %-escapes undone: each as a socket name (abstract ones with a leading NUL).
std::vector<std::string> unix_socket_names(std::string_view address);

}  // namespace zelqa::os::dbus
