#include "os/unique_fd.h"

#include <unistd.h>

namespace zelqa::os {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (old >= 0) ::close(old);
}

}  // namespace zelqa::os
