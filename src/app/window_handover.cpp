/*
 * Carries the main window's place from one run of the program to the next by two routes, an
 * environment variable for a restart and a file in the home folder. Both hold the same JSON text,
 * written and parsed by one pair of functions. At the start the variable wins over the file.
 */
#include "app/window_handover.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "os/environment.h"

namespace zelqa::app {

std::string window_placement_text(const shell::WindowPlacement& placement) {
  // The ordered type writes the keys in the order set here; the plain one would sort them.
  nlohmann::ordered_json value;
  value["x"] = placement.normal.x;
  value["y"] = placement.normal.y;
  value["width"] = placement.normal.width;
  value["height"] = placement.normal.height;
  value["maximized"] = placement.maximized;
  return value.dump();
}

std::optional<shell::WindowPlacement> parse_window_placement(std::string_view text) {
  const auto value = base::parse_json_strict(text);
  if (!value) return std::nullopt;
  const auto fields = base::FieldReader::object(*value);
  if (!fields) return std::nullopt;
  const auto x = fields->required("x", base::read_f64);
  const auto y = fields->required("y", base::read_f64);
  const auto width = fields->required("width", base::read_f64);
  const auto height = fields->required("height", base::read_f64);
  const auto maximized = fields->required("maximized", base::read_bool);
  // There is no partial placement: one missing or mistyped field refuses the whole text.
  if (!x || !y || !width || !height || !maximized) return std::nullopt;
  // Must come before the size check, because a NaN compares false with `<= 0` and would slip
  // through it.
  for (const double n : {*x, *y, *width, *height}) {
    if (!std::isfinite(n)) return std::nullopt;
  }
  // Just the size has to be positive. A position may be negative, so x -1200 with size 800 by 600
  // passes, while a width of 0 is refused.
  if (*width <= 0 || *height <= 0) return std::nullopt;
  return shell::WindowPlacement{{*x, *y, *width, *height}, *maximized};
}

void hand_over_main_window(shell::WindowShell& shell) {
  shell.assert_main_thread();
  if (!shell.has_window(kMainWindowLabel)) return;
  const auto placement = shell.window_placement(kMainWindowLabel);
  if (!placement) return;
  os::set_env(kRestartWindowVariable, window_placement_text(*placement));
}

const std::optional<shell::WindowPlacement>& handed_over_window_placement() {
  // The static is filled on the first call, and later calls get that same answer, even when it was
  // none.
  static const std::optional<shell::WindowPlacement> placement = [] {
    const auto text = os::take_env(kRestartWindowVariable);
    return text ? parse_window_placement(*text) : std::nullopt;
  }();
  return placement;
}

void keep_main_window_placement(shell::WindowShell& shell, const std::filesystem::path& home) {
  shell.assert_main_thread();
  if (!shell.has_window(kMainWindowLabel)) return;
  const auto placement = shell.window_placement(kMainWindowLabel);
  if (!placement) return;
  // A failed write is ignored, as the placement is a convenience.
  static_cast<void>(base::write_file_atomically(home / kWindowPlacementFileName,
                                                window_placement_text(*placement)));
}

std::optional<shell::WindowPlacement> kept_window_placement(const std::filesystem::path& home) {
  const auto text = base::read_whole_file(home / kWindowPlacementFileName);
  return text ? parse_window_placement(*text) : std::nullopt;
}

std::optional<shell::WindowPlacement> start_window_placement(const std::filesystem::path& home) {
  // A variable whose text was refused counts as absent, so the file still gets its turn.
  if (const auto& handed_over = handed_over_window_placement()) return handed_over;
  return kept_window_placement(home);
}

}  // namespace zelqa::app
