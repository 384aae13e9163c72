// Loads the GTK/WebKitGTK backend. It lives in a shared module of its own so
// that only the desktop mode ever maps GTK and WebKitGTK into the process; the
// auxiliary modes start as fast as a plain program. The module is driven
// through the C table of shell/gtk_module_api.h; the Backend made here turns
// that table back into the C++ interface WindowShell runs on.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "os/shared_module.h"
#include "shell/backend.h"
#include "shell/gtk_module_api.h"

namespace zelqa::shell {

// The module beside the running executable when it is there, else the one in
// the build tree this executable came from.
std::filesystem::path default_gtk_module_path();

// Opens the module found there (once per process: it stays loaded, as GTK
// and WebKit cannot be unloaded) and creates its backend on the calling
// thread, which becomes the window thread. Fails without a display.
base::Result<std::unique_ptr<Backend>> load_gtk_backend();

// As above, from `module`. A module built for another version of the contract
// is refused before anything but its version is read.
base::Result<std::unique_ptr<Backend>> load_gtk_backend(os::SharedModule& module);

}  // namespace zelqa::shell
