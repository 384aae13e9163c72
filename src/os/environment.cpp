/*
 * Puts the C library's environment calls behind one process-wide mutex and hands out copies, so
 * that no caller keeps a pointer into the environment once the lock is released. The lock orders
 * only the callers of these functions; a direct getenv or setenv elsewhere does not wait for it.
 */
#include "os/environment.h"

#include <cstdlib>
#include <mutex>

extern char** environ;

namespace zelqa::os {
namespace {

std::mutex& environment_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::optional<std::string> get_env(std::string_view name) {
  std::lock_guard lock(environment_mutex());
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_env(std::string_view name, std::string_view value) {
  std::lock_guard lock(environment_mutex());
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

void unset_env(std::string_view name) {
  std::lock_guard lock(environment_mutex());
  ::unsetenv(std::string(name).c_str());
}

std::optional<std::string> take_env(std::string_view name) {
  std::lock_guard lock(environment_mutex());
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied before the removal: `value` points into the environment, and its text may not outlive
  // unsetenv.
  std::string copy(value);
  ::unsetenv(key.c_str());
  return copy;
}

std::vector<std::string> environment_snapshot() {
  std::lock_guard lock(environment_mutex());
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zelqa::os
