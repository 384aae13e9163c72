// The main window's place, handed from a copy that restarts itself to the
// new copy, so that the restart does not move the window: the old copy puts
// it into the environment the restart passes on, the new copy takes it out
// at start (no child inherits it) and opens its window there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::app {

inline constexpr const char* kRestartWindowVariable = "ZELQA_RESTART_WINDOW";

// {"x":…,"y":…,"width":…,"height":…,"maximized":…}, compact.
std::string window_placement_text(const shell::WindowPlacement& placement);
// The placement that text names; nothing for anything else (not JSON, a
// field missing or of another type, a size that is not positive, a number
// that is not finite).
std::optional<shell::WindowPlacement> parse_window_placement(std::string_view text);

// Window thread: puts the place of window "main" into the environment; does
// nothing when there is no such window.
void hand_over_main_window(shell::WindowShell& shell);

// The placement handed over by the copy that restarted into this one: read
// and removed from the environment on the first call, the same on every later
// one (concurrent first calls included).
const std::optional<shell::WindowPlacement>& handed_over_window_placement();

}  // namespace zelqa::app
