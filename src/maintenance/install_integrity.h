// The check of the installed program files that every agent launch runs
// first. The installation subsystem (its manifest "installation/
// payload-manifest.json", the update lock and the files' sizes and SHA-256)
// is not built yet: until it is, there is no manifest to check against and
// the gate passes without reporting progress.
#pragma once

#include <cstdint>
#include <functional>

#include "base/result.h"

namespace zelqa::maintenance {

// Told (completed, total) file counts while files are verified.
using InstallVerifyProgress = std::function<void(std::uint64_t completed, std::uint64_t total)>;

// Success, or one error text naming what is wrong with the installation.
base::Result<void> install_integrity_gate(const InstallVerifyProgress& progress);

}  // namespace zelqa::maintenance
