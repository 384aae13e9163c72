// A real Secret Service for keyring tests: a private D-Bus session bus with an
// unlocked gnome-keyring on it (or the bus alone, for a test of a missing
// Secret Service), both children of the test and both ended when
// the session goes. While it lives, DBUS_SESSION_BUS_ADDRESS points at it.
//
// The bus is private (rather than the session that dbus-run-session gives the
// test run) so that test processes running side by side never share a
// keyring, and so that no other keyring is activated on demand: the bus
// knows no services but the one started here.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::testing {

class KeyringSession {
 public:
  // What runs on the bus: the unlocked keyring, or no Secret Service at all.
  enum class Keyring { unlocked, absent };

  // Starts the bus and the keyring and waits (at most `timeout`) until the
  // keyring answers on the bus. The keyring's files live in `storage` when
  // given, so that a later session on the same folder (a new login of the
  // user) finds what this one stored; else in a folder that goes with it.
  static base::Result<std::unique_ptr<KeyringSession>> start(
      std::chrono::milliseconds timeout = kHangLimit, Keyring keyring = Keyring::unlocked,
      const std::optional<std::filesystem::path>& storage = std::nullopt);
  ~KeyringSession();

  const std::string& bus_address() const { return bus_address_; }
  // The process id of gnome-keyring, or -1 when none runs on the bus.
  pid_t keyring_pid() const { return keyring_ ? keyring_->pid() : -1; }

  // Locks the "login" keyring, as a user or the desktop's idle lock would.
  base::Result<void> lock_default_collection() const;

 private:
  KeyringSession() = default;

  TempDir folder_;
  std::optional<std::string> previous_bus_address_;
  std::string bus_address_;
  std::optional<os::Child> bus_;
  std::optional<os::KillOnCloseJob> bus_job_;
  std::optional<os::Child> keyring_;
  std::optional<os::KillOnCloseJob> keyring_job_;
};

}  // namespace zelqa::testing
