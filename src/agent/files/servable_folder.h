// Which folders the local files server may ever serve: a folder that holds
// the whole disk, the user's home or the system's files would give out far
// more than the analyses' pictures and documents, whoever asked for it.
#pragma once

#include <filesystem>
#include <vector>

namespace zelqa::agent::files {

// The user's home folders, canonical where they exist: the environment's
// and the password database's (they may differ).
std::vector<std::filesystem::path> user_homes();

// False for the file-system root, a home of `homes` or a folder above one,
// and a system folder (/etc, /usr, /bin, /var, /proc, /sys, /dev, /boot,
// /root, ...) or a folder inside one. `folder` should be canonical.
bool is_servable_folder(const std::filesystem::path& folder,
                        const std::vector<std::filesystem::path>& homes);

}  // namespace zelqa::agent::files
