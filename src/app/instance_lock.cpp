#include "app/instance_lock.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "base/atomic_file.h"
#include "base/shared_value.h"
#include "base/uuid.h"
#include "os/lock_file.h"

namespace zelqa::app {
namespace {

base::SharedValue<std::optional<os::LockFile>>& owner_slot() {
  static base::SharedValue<std::optional<os::LockFile>> slot;
  return slot;
}

}  // namespace

base::Result<InstanceLock> acquire_instance_lock(const std::filesystem::path& home) {
  std::error_code error;
  std::filesystem::create_directories(home, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  TRY_ASSIGN(os::LockFile file, os::LockFile::open(home / kOwnerLockFileName));
  TRY_ASSIGN(const os::LockFile::Attempt attempt, file.try_lock());
  if (attempt == os::LockFile::Attempt::taken) {
    owner_slot().set(std::move(file));
    return InstanceLock::owner;
  }
  // Replaced whole through a rename, so the owner's watcher never reads a
  // half-written token (which it would take for one more activation).
  TRY(base::write_file_atomically(home / kActivationFileName, base::new_uuid_text()));
  return InstanceLock::not_owner;
}

void release_instance_lock() {
  // Closed here, outside the slot's lock.
  const auto taken = owner_slot().exchange(std::nullopt);
}

bool holds_instance_lock() {
  return owner_slot().with(
      [](const std::optional<os::LockFile>& lock) { return lock.has_value(); });
}

}  // namespace zelqa::app
