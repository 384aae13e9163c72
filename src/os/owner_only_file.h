// Files that come to hold a secret after they were made: turned owner-only
// where they stand, without losing what they hold.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace zelqa::os {

// Makes the file at `path` owner-only (mode 0600) for everything written to it
// from now on. Taking the permission bits away is not enough: whoever opened
// the file while the bits allowed it keeps reading through that open. So a
// file that others could open is replaced by an owner-only copy (a new file,
// which no earlier open reaches); what was appended to the old file while the
// copy was made is carried over. A missing file stays missing, an owner-only
// one is left as it is, and a link or anything but a regular file is refused.
base::Result<void> make_owner_only(const std::filesystem::path& path);

}  // namespace zelqa::os
