// `open_path` and `open_external`: hand a local path or a web link to the
// desktop's default handler, without waiting for the program it starts.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "os/opener.h"

namespace zelqa::app {

// Checks the path (absolute, exists, attributes readable) and hands the same
// text, unchanged, to the opener. The check's text or the opener's error.
base::Result<void> open_path(os::Opener& opener, std::string_view path);

// Checks the link with the accounts subsystem's rule (an http or https URL
// with a host) and hands its normalised form to the opener. The check's text
// or the opener's error.
base::Result<void> open_external(os::Opener& opener, std::string_view url);

}  // namespace zelqa::app
