#include "shell/gtk_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <system_error>

namespace zelqa::shell {

std::filesystem::path default_gtk_module_path() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto beside = exe.parent_path() / kGtkModuleFileName;
    if (std::filesystem::exists(beside, error)) return beside;
  }
#ifdef ZELQA_SHELL_GTK_MODULE_BUILD_PATH
  return ZELQA_SHELL_GTK_MODULE_BUILD_PATH;
#else
  return kGtkModuleFileName;
#endif
}

base::Result<std::unique_ptr<Backend>> load_gtk_backend(const std::filesystem::path& module_path) {
  // RTLD_LOCAL keeps the module's symbols (and its copy of our base library)
  // to itself. The module stays loaded for the life of the process: GTK and
  // WebKit cannot be unloaded safely.
  void* module = dlopen(module_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = dlerror();
    return base::fail("unable to load the window shell module " + module_path.string() + ": " +
                      (reason ? reason : "unknown error"));
  }
  auto create = reinterpret_cast<CreateGtkBackendFn>(dlsym(module, kCreateGtkBackendSymbol));
  if (create == nullptr) {
    return base::fail("the window shell module " + module_path.string() + " has no entry point");
  }
  std::string error;
  Backend* backend = create(&error);
  if (backend == nullptr) return base::fail(error.empty() ? "the window shell could not start" : error);
  return std::unique_ptr<Backend>(backend);
}

}  // namespace zelqa::shell
