// A shared module of our own, opened with dlopen only by the code path that
// needs it, so that a process which never takes that path never maps the
// libraries behind it (libcurl, libcrypto, GTK and WebKitGTK). The
// auxiliary modes start as fast as a plain program because of this.
//
// A module is built hidden, with its own copy of the C++ runtime and every
// static library it uses (-static-libstdc++, -Wl,--exclude-libs,ALL), and its
// entry points pass only C types: memory is freed on the side that made it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::os {

// A file of ours (a module, a helper program) named `file_name`: beside the
// running executable when it is there (an installed program), else
// `build_path` (the build tree the executable came from, given to the build as
// a compile definition).
std::filesystem::path find_beside_executable(std::string_view file_name,
                                             const std::filesystem::path& build_path);

class SharedModule {
 public:
  SharedModule(std::string file_name, std::filesystem::path build_path);
  SharedModule(const SharedModule&) = delete;
  SharedModule& operator=(const SharedModule&) = delete;
  // The module stays loaded: the libraries behind it (GLib, GTK) cannot be
  // unloaded safely.
  ~SharedModule() = default;

  // Opens the module on the first call, whichever thread makes it; every later
  // call gives the same answer, a failure included.
  base::Result<void> load();

  // The address of the exported C symbol `name`, loading the module first.
  base::Result<void*> symbol(const char* name);

  // The exported C function `name` as a pointer of type `Fn`.
  template <typename Fn>
  base::Result<Fn> function(const char* name) {
    TRY_ASSIGN(void* address, symbol(name));
    return reinterpret_cast<Fn>(address);
  }

 private:
  void open();

  const std::string file_name_;
  const std::filesystem::path build_path_;
  std::once_flag once_;
  std::filesystem::path path_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace zelqa::os
