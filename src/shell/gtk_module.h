// Loads the GTK/WebKitGTK backend. It lives in a shared module of its own so
// that only the desktop mode ever maps GTK and WebKitGTK into the process; the
// auxiliary modes start as fast as a plain program.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "shell/backend.h"

namespace zelqa::shell {

inline constexpr const char* kGtkModuleFileName = "libzelqa_shell_gtk.so";

// The module beside the running executable when it is there, else the one in
// the build tree this executable came from.
std::filesystem::path default_gtk_module_path();

// Opens the module found there (once per process: it stays loaded, as GTK
// and WebKit cannot be unloaded) and creates its backend on the calling
// thread, which becomes the window thread. Fails without a display.
base::Result<std::unique_ptr<Backend>> load_gtk_backend();

}  // namespace zelqa::shell
