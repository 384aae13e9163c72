/*
 * Fills a caller's buffer with random bytes by asking getrandom again and again until no byte is
 * left to fill.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/result.h"

namespace zelqa::base {

void fill_random(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::getrandom(bytes, size, 0);
    if (got < 0 && errno == EINTR) continue;
    ZELQA_ASSERT(got > 0, "the kernel's entropy source must be available");
    // One call may deliver fewer bytes than asked for.
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace zelqa::base
