#include "platform/remote_link.h"

#include <mutex>

namespace zelqa::platform {
namespace {

// The link's state. Nothing connects the link yet, so there is never a task
// to stop; the lock is the one every later user of the state takes.
std::mutex& link_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void remote_connector_stop() { std::lock_guard lock(link_mutex()); }

}  // namespace zelqa::platform
