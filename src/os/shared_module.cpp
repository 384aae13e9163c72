/*
 * Locates a module file, opens it with dlopen and hands out the addresses of its symbols. A lookup
 * goes through load(), which runs open() once; open() leaves either a handle or an error text, and
 * neither changes afterwards, so later calls read them without a lock.
 */
#include "os/shared_module.h"

#include <dlfcn.h>

#include <system_error>
#include <utility>

namespace zelqa::os {

std::filesystem::path find_beside_executable(std::string_view file_name,
                                             const std::filesystem::path& build_path) {
  // With an error_code the filesystem calls do not throw on failure; an unreadable link just leads
  // to build_path.
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = exe.parent_path() / file_name;
    if (std::filesystem::is_regular_file(beside, error)) return beside;
  }
  return build_path;
}

SharedModule::SharedModule(std::string file_name, std::filesystem::path build_path)
    : file_name_(std::move(file_name)), build_path_(std::move(build_path)) {}

void SharedModule::open() {
  path_ = find_beside_executable(file_name_, build_path_);
  // RTLD_LOCAL keeps the module's symbols to itself; RTLD_NOW fails here,
  // with the missing name, rather than at some later call.
  handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror() clears its message when read, so it is called once and kept.
    const char* reason = dlerror();
    error_ = "unable to load the module " + path_.string() + ": " +
             (reason != nullptr ? reason : "unknown error");
  }
}

base::Result<void> SharedModule::load() {
  std::call_once(once_, [this] { open(); });
  if (handle_ == nullptr) return base::fail(error_);
  return base::ok();
}

base::Result<void*> SharedModule::symbol(const char* name) {
  TRY(load());
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    return base::fail("the module " + path_.string() + " has no entry point " + name);
  }
  return address;
}

}  // namespace zelqa::os
