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

// Opens the module and creates its backend on the calling thread, which
// becomes the window thread. Fails without a display.
base::Result<std::unique_ptr<Backend>> load_gtk_backend(
    const std::filesystem::path& module_path = default_gtk_module_path());

}  // namespace zelqa::shell
