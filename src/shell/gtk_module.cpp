#include "shell/gtk_module.h"

#include <string>

#include "os/shared_module.h"

namespace zelqa::shell {
namespace {

#ifdef ZELQA_SHELL_GTK_MODULE_BUILD_PATH
constexpr const char* kGtkModuleBuildPath = ZELQA_SHELL_GTK_MODULE_BUILD_PATH;
#else
constexpr const char* kGtkModuleBuildPath = kGtkModuleFileName;
#endif

os::SharedModule& gtk_module() {
  static os::SharedModule module(kGtkModuleFileName, kGtkModuleBuildPath);
  return module;
}

}  // namespace

std::filesystem::path default_gtk_module_path() {
  return os::find_shared_module(kGtkModuleFileName, kGtkModuleBuildPath);
}

base::Result<std::unique_ptr<Backend>> load_gtk_backend() {
  TRY_ASSIGN(const auto create, gtk_module().function<CreateGtkBackendFn>(kCreateGtkBackendSymbol));
  std::string error;
  Backend* backend = create(&error);
  if (backend == nullptr) return base::fail(error.empty() ? "the window shell could not start" : error);
  return std::unique_ptr<Backend>(backend);
}

}  // namespace zelqa::shell
