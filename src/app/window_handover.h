// The main window's place, handed from a copy that restarts itself to the
// new copy, so that the restart does not move the window: the old copy puts
// it into the environment the restart passes on, the new copy takes it out
// at start (no child inherits it) and opens its window there. The place is
// also kept in the data home whenever the window closes, so that the next
// plain start opens it there too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::app {

inline constexpr const char* kRestartWindowVariable = "ZELQA_RESTART_WINDOW";
inline constexpr const char* kWindowPlacementFileName = "window.json";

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

// Window thread: keeps the place of window "main" in `home`, replacing the
// file whole; does nothing when there is no such window. Failures are
// ignored: the next start then opens where the system puts a new window.
void keep_main_window_placement(shell::WindowShell& shell, const std::filesystem::path& home);

// The place kept in `home`, or nothing when none is kept or it does not read.
std::optional<shell::WindowPlacement> kept_window_placement(const std::filesystem::path& home);

// Where this start opens the main window: the place a restart handed over,
// else the place kept at the last close.
std::optional<shell::WindowPlacement> start_window_placement(const std::filesystem::path& home);

}  // namespace zelqa::app
