/*
 * Finds the current user's home folder in two independent ways: from the password database, where
 * a failure comes back as an error text, or from two environment variables, where finding nothing
 * is no error.
 */
#include "os/profile_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "os/environment.h"

namespace zelqa::os {

base::Result<std::filesystem::path> profile_dir() {
  const uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles and the lookup repeats, until 1 MiB
    // is reached and ERANGE becomes the error.
    if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) return base::fail(base::os_error_text(rc));
    if (found == nullptr) return base::fail(fmt::format("no user account with id {}", uid));
    if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
      return base::fail(fmt::format("the user account with id {} has no home folder", uid));
    }
    // pw_dir points into the local buffer, so the path must be built before returning.
    return std::filesystem::path(found->pw_dir);
  }
}

std::optional<std::filesystem::path> profile_dir_from_env() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    auto value = get_env(name);
    if (value && !value->empty()) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

}  // namespace zelqa::os
