// Opening a file below a checked folder so that what was checked is what is
// read: no component of the path may be a link, so swapping a folder of the
// path for a link between a check and the open cannot lead outside.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::os {

// Opens `relative` below the folder open as `folder_fd`, with `flags` (such
// as O_RDONLY | O_NONBLOCK; O_CLOEXEC is always added), following no link at
// any component. `relative` must be a relative path of plain names: ".." and
// an absolute path fail with EXDEV's text. The kernel's openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS does the walk where it exists; older
// kernels get the same walk one component at a time with O_NOFOLLOW. Errors
// are the system's text (a link met gives ELOOP's or ENOTDIR's).
base::Result<UniqueFd> open_beneath(int folder_fd, const std::filesystem::path& relative, int flags);

// The folder itself, for `open_beneath` (O_PATH | O_DIRECTORY).
base::Result<UniqueFd> open_folder(const std::filesystem::path& folder);

// The absolute path of the existing file or folder `path` names, with every
// link, "." and ".." resolved, as std::filesystem::canonical gives it. Asked
// of the kernel for the opened file, it costs three calls where a walk reads
// each component's link; without /proc the walk is the answer.
base::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace zelqa::os
