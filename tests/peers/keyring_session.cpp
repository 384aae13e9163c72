#include "peers/keyring_session.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "os/environment.h"
#include "os/pipe_io.h"
#include "os/secret_service/dbus_connection.h"

namespace zelqa::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A session bus that offers no activatable services: only what is started on
// it exists.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@DIR@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Reads one line (without its line feed) from `fd`, giving up at `deadline`.
base::Result<std::string> read_line_until(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return base::fail("the bus did not print its address in time");
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    TRY_ASSIGN(std::size_t n, os::read_some(fd, std::span<char>(&c, 1)));
    if (n == 0) return base::fail("the bus ended before printing its address");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

// Whether the Secret Service on the bus at `address` answers and its default
// collection exists and is unlocked. The daemon takes its bus name before it
// has made and unlocked the "login" keyring, so a store made on the name
// alone can find no default collection on a busy machine.
//
// All questions go over one connection, and the first is one that
// gnome-keyring answers for any caller: it may handle a new caller's first
// call before it has taken note of the caller, and a property of a
// collection asked then aborts the daemon.
constexpr std::string_view kService = "org.freedesktop.secrets";
constexpr std::string_view kServicePath = "/org/freedesktop/secrets";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";

std::chrono::milliseconds time_left(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// A connection to the Secret Service at `address` whose first call has been
// answered. gnome-keyring may handle a new caller's first call before it has
// taken note of the caller, and most calls asked then abort the daemon; the
// service's list of collections it answers for any caller, so that one goes
// first.
std::optional<os::dbus::Connection> greeted_connection(const std::string& address, Clock::time_point deadline) {
  auto connection = os::dbus::Connection::open(address);
  if (!connection) return std::nullopt;
  os::dbus::Writer collections;
  collections.string("org.freedesktop.Secret.Service");
  collections.string("Collections");
  if (!connection->call({kService, kServicePath, kProperties, "Get", "ss", collections.data()},
                        time_left(deadline))) {
    return std::nullopt;  // not on the bus yet
  }
  return std::move(*connection);
}

// Whether the Secret Service on the bus at `address` answers and its default
// collection exists and is unlocked. The daemon takes its bus name before it
// has made and unlocked the "login" keyring, so a store made on the name
// alone can find no default collection on a busy machine.
bool secret_service_ready(const std::string& address, Clock::time_point deadline) {
  auto connection = greeted_connection(address, deadline);
  if (!connection) return false;
  os::dbus::Writer alias;
  alias.string("default");
  auto found = connection->call(
      {kService, kServicePath, "org.freedesktop.Secret.Service", "ReadAlias", "s", alias.data()},
      time_left(deadline));
  if (!found || found->signature != "o") return false;
  const std::string collection = found->reader().object_path();
  if (collection.empty() || collection == "/") return false;
  os::dbus::Writer locked_property;
  locked_property.string("org.freedesktop.Secret.Collection");
  locked_property.string("Locked");
  auto locked = connection->call({kService, collection, kProperties, "Get", "ss", locked_property.data()},
                                 time_left(deadline));
  if (!locked || locked->signature != "v") return false;
  os::dbus::Reader reader = locked->reader();
  if (reader.signature() != "b") return false;
  const bool is_locked = reader.boolean();
  return reader.at_end() && !is_locked;
}

}  // namespace

base::Result<std::unique_ptr<KeyringSession>> KeyringSession::start(
    std::chrono::milliseconds timeout, Keyring keyring_kind,
    const std::optional<std::filesystem::path>& storage) {
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<KeyringSession> session(new KeyringSession);
  const auto& root = session->folder_.path();
  // The keyring's own files; the bus and the runtime folder are this session's.
  const std::filesystem::path kept = storage.value_or(root);
  for (const char* name : {"bus", "runtime"}) std::filesystem::create_directories(root / name);
  for (const char* name : {"home", "data"}) std::filesystem::create_directories(kept / name);
  ::chmod((root / "runtime").c_str(), 0700);
  std::string config = kBusConfig;
  config.replace(config.find("@DIR@"), 5, (root / "bus").string());
  std::ofstream(root / "bus.conf") << config;

  os::SpawnOptions bus;
  bus.argv = {"dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork",
              "--print-address=1"};
  bus.stdout_mode = os::StdioMode::piped;
  TRY_ASSIGN(session->bus_, os::spawn(bus));
  TRY_ASSIGN(session->bus_job_, os::assign_kill_on_close_job(*session->bus_));
  os::UniqueFd bus_out = session->bus_->take_stdout();
  TRY_ASSIGN(session->bus_address_, read_line_until(bus_out.get(), deadline));

  session->previous_bus_address_ = os::get_env("DBUS_SESSION_BUS_ADDRESS");
  os::set_env("DBUS_SESSION_BUS_ADDRESS", session->bus_address_);
  if (keyring_kind == Keyring::absent) return session;

  // With a password on standard input and --unlock, the daemon creates the
  // "login" keyring (the default collection) and leaves it unlocked; with an
  // empty password it creates none.
  os::SpawnOptions keyring;
  keyring.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  keyring.env = {{"HOME", (kept / "home").string()},
                 {"XDG_DATA_HOME", (kept / "data").string()},
                 {"XDG_RUNTIME_DIR", (root / "runtime").string()},
                 {"DISPLAY", std::nullopt}};
  keyring.stdin_mode = os::StdioMode::piped;
  TRY_ASSIGN(session->keyring_, os::spawn(keyring));
  TRY_ASSIGN(session->keyring_job_, os::assign_kill_on_close_job(*session->keyring_));
  {
    os::UniqueFd in = session->keyring_->take_stdin();
    TRY(os::write_all(in.get(), "keyring-test-password"));
  }

  while (!secret_service_ready(session->bus_address_, deadline)) {
    if (Clock::now() >= deadline) return base::fail("gnome-keyring did not come up in time");
    auto ended = session->keyring_->try_wait();
    if (ended && *ended) return base::fail("gnome-keyring ended at start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return session;
}

KeyringSession::~KeyringSession() {
  keyring_job_.reset();
  keyring_.reset();
  bus_job_.reset();
  bus_.reset();
  if (previous_bus_address_) {
    os::set_env("DBUS_SESSION_BUS_ADDRESS", *previous_bus_address_);
  } else {
    os::unset_env("DBUS_SESSION_BUS_ADDRESS");
  }
}

base::Result<void> KeyringSession::lock_default_collection() const {
  const auto deadline = Clock::now() + kHangLimit;
  auto connection = greeted_connection(bus_address_, deadline);
  if (!connection) return base::fail("the Secret Service does not answer");
  os::dbus::Writer body;
  const auto list = body.begin_array(4);
  body.object_path("/org/freedesktop/secrets/collection/login");
  body.end_array(list);
  auto locked = connection->call({kService, kServicePath, "org.freedesktop.Secret.Service", "Lock", "ao", body.data()},
                                 time_left(deadline));
  if (!locked) return base::fail("the keyring could not be locked: " + locked.error());
  return base::ok();
}

}  // namespace zelqa::testing
