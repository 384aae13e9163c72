// The desktop's one window, "main", with the front end's web view "ui"; the
// start-up value the page receives; and the page-load hook.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::app {

inline constexpr const char* kProductName = "Zelqa";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kUiViewLabel = "ui";
inline constexpr const char* kDshViewLabel = "dsh";
inline constexpr const char* kUiDataFolderName = "webview-ui";
inline constexpr const char* kSkipStartupIntroVariable = "ZELQA_SKIP_STARTUP_INTRO";
// The event that tells the page whether window "main" is maximised, so that
// its title bar shows the maximise or the restore button: {"maximized": bool}.
inline constexpr const char* kWindowStateEvent = "window-state";
inline constexpr shell::Size kMainWindowSize{1240, 720};
inline constexpr shell::Size kMainWindowMinSize{960, 600};
// The page's own background in its light and dark themes (its "--bg" in
// frontend/src/styles/base.css): what the window shows before the page draws.
inline constexpr shell::Color kLightPageBackground{0xf3, 0xf5, 0xf8};
inline constexpr shell::Color kDarkPageBackground{0x11, 0x16, 0x1d};

// How the main window opens.
struct MainWindowStart {
  // The theme setting: "light" and "dark" as they stand, anything else
  // follows the desktop's theme, as the page decides.
  std::string theme = "system";
  // The language setting, handed to the page before its scripts run.
  std::string language = "system";
  // Where the window was before a restart; nothing opens it where the system
  // puts a new window.
  std::optional<shell::WindowPlacement> placement;
};

// Whether the page shows its dark theme for this setting.
bool page_theme_is_dark(std::string_view theme_setting, bool system_prefers_dark);

// The page's background for this theme setting: what a view shows before its
// page draws.
shell::Color page_background(std::string_view theme_setting, bool system_prefers_dark);

// Marks the page's theme before the page's own scripts run, so that its
// first frame already has the theme's colours; the page replaces the mark
// once it knows its settings.
std::string theme_script(bool dark);

// Builds a start-up value: {"id": a fresh UUID, "skipIntro": ...}. Reads and
// removes ZELQA_SKIP_STARTUP_INTRO; only the value "1" skips the intro.
nlohmann::ordered_json compute_startup_intro_value();

// The start-up value of this process: computed on the first call, the same on
// every later one (concurrent first calls included).
const nlohmann::ordered_json& startup_intro_flag();

// "window.__ZELQA_STARTUP__=" + the value in compact JSON + ";".
std::string startup_script(const nlohmann::ordered_json& value);

// Creates window "main" and its view "ui" on the embedded "index.html", with
// the start-up script and the data folder "webview-ui" in `account_root`.
// The window has no system title bar (the page draws its own), opens where
// `start` places it, and shows the theme's background from its first frame;
// the view shows the engine's context menu only for editing. Window thread only.
base::Result<void> create_main_window(shell::WindowShell& shell, const std::filesystem::path& account_root,
                                      const MainWindowStart& start = {});

// The page-load hook. `logs_dir` is the account's logs folder once the
// account session exists, nothing before (then no line is written).
// A finished load of "ui" is also told whether the window is maximised.
void on_page_load(shell::WindowShell& shell, const std::string& view_label, const shell::PageLoadEvent& event,
                  const std::optional<std::filesystem::path>& logs_dir);

// Tells "ui" when window "main" is maximised or restored; other windows and
// events tell nothing. Window thread only.
void report_window_state(shell::WindowShell& shell, const std::string& window_label,
                         shell::WindowEvent event);

}  // namespace zelqa::app
