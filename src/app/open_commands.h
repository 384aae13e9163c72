// `open_path` and `open_external`: hand a local path or a web link to the
// desktop's default handler, without waiting for the program it starts.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "os/opener.h"

namespace zelqa::app {

// The check of a web link before it may leave the program: an http or https
// URL with a host, answered in its serialised form; its error texts are the
// user's. The accounts subsystem owns it.
using ExternalLinkCheck = std::function<base::Result<std::string>(std::string_view text)>;

// Checks the path (absolute, exists, attributes readable) and hands the same
// text, unchanged, to the opener. The check's text or the opener's error.
base::Result<void> open_path(os::Opener& opener, std::string_view path);

// Checks the link and hands its normalised form to the opener. The check's
// text or the opener's error.
base::Result<void> open_external(os::Opener& opener, const ExternalLinkCheck& check, std::string_view url);

}  // namespace zelqa::app
