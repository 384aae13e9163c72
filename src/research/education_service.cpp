#include "research/education_service.h"

#include <mutex>

namespace zelqa::research {
namespace {

// The service's state. Nothing starts the service yet, so there is never a
// child to end; the lock is the one every later user of the state takes.
std::mutex& education_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

void stop_education() { std::lock_guard lock(education_mutex()); }

}  // namespace zelqa::research
