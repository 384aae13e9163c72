// What a window-shell backend does: the platform's windows, web views, dialogs
// and event loop, nothing more. The invoke bridge, events, hooks and exit
// handling sit above it in WindowShell, so both backends share them.
//
// The GTK/WebKitGTK backend lives in a shared module that only the desktop mode
// loads; the executable implements this interface over that module's C table
// (gtk_module_api.h), so no C++ type here ever crosses into the module.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/shell_types.h"

namespace zelqa::shell {

// Raised by a backend, always on the window thread.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  // A message posted by the bridge script of the view `view_label`. The label
  // is the backend's own record of which view the message came through.
  virtual void on_script_message(const std::string& view_label, std::string_view body) = 0;
  virtual void on_page_load(const std::string& view_label, const PageLoadEvent& event) = 0;
  // A top-level navigation of a view; false refuses it.
  virtual bool on_navigation(const std::string& view_label, const std::string& url) = 0;
  virtual void on_window_event(const std::string& window_label, WindowEvent event) = 0;
  // The last window is gone.
  virtual void on_last_window_closed() = 0;
};

// A web view as the backend builds it: WebViewOptions with every default filled
// in by WindowShell (the bridge script first among the init scripts, a data
// folder always given).
struct WebViewSpec {
  std::string label;
  std::string url;
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  std::vector<std::string> init_scripts;
  Rect bounds;
  bool fill_window = false;
  bool has_navigation_filter = false;
  std::optional<Color> background;
  ContextMenu context_menu = ContextMenu::Full;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Called once, before `run`.
  virtual void set_events(BackendEvents* events) = 0;
  // Runs the event loop on the calling thread, which must be the window thread.
  // `on_ready` runs first, inside the loop. Returns the code given to `quit`.
  virtual int run(std::move_only_function<void()> on_ready) = 0;
  // Ends the loop with `code`; window thread only.
  virtual void quit(int code) = 0;
  // Any thread; the closure runs later on the window thread, never inside this call.
  virtual void post_to_main(std::move_only_function<void()> closure) = 0;
  virtual bool is_main_thread() const = 0;

  // Everything below runs on the window thread only.
  virtual base::Result<void> create_window(const WindowOptions& options) = 0;
  virtual bool has_window(const std::string& label) const = 0;
  // The inner size in logical pixels.
  virtual base::Result<Size> window_inner_size(const std::string& label) const = 0;
  virtual base::Result<double> window_scale_factor(const std::string& label) const = 0;
  virtual base::Result<bool> window_is_maximized(const std::string& label) const = 0;
  // Where the window is, as `WindowOptions::placement` takes it.
  virtual base::Result<WindowPlacement> window_placement(const std::string& label) const = 0;
  // Whether the desktop's theme asks for dark pages, as the web engine reads
  // it for the pages' "prefers-color-scheme".
  virtual bool system_prefers_dark() const = 0;
  virtual base::Result<void> minimize_window(const std::string& label) = 0;
  virtual base::Result<void> maximize_window(const std::string& label) = 0;
  virtual base::Result<void> unmaximize_window(const std::string& label) = 0;
  // As the window's own close button: the close request, then destruction.
  virtual base::Result<void> close_window(const std::string& label) = 0;
  // nullopt withdraws the request.
  virtual base::Result<void> request_user_attention(const std::string& label,
                                                    std::optional<AttentionKind> kind) = 0;
  // Brings the window forward: un-minimises it, shows it and gives it the
  // keyboard focus, in that order; a step that does not take does not stop the
  // next. Fails only when there is no such window.
  virtual base::Result<void> present_window(const std::string& label) = 0;

  virtual base::Result<void> add_web_view(const std::string& window_label,
                                          const WebViewSpec& spec) = 0;
  virtual bool has_web_view(const std::string& label) const = 0;
  virtual std::vector<std::string> web_view_labels() const = 0;
  virtual base::Result<void> navigate(const std::string& label, const std::string& url) = 0;
  virtual base::Result<void> set_web_view_bounds(const std::string& label, const Rect& bounds) = 0;
  virtual base::Result<void> show_web_view(const std::string& label) = 0;
  virtual base::Result<void> hide_web_view(const std::string& label) = 0;
  // Gives the view the keyboard focus inside its window.
  virtual base::Result<void> focus_web_view(const std::string& label) = 0;
  // What the view shows where its page draws nothing, and before it draws.
  virtual base::Result<void> set_web_view_background(const std::string& label, Color background) = 0;
  // Takes the view out of its window for good; its label is free again.
  virtual base::Result<void> close_web_view(const std::string& label) = 0;
  // The script's result is dropped; its failures too.
  virtual base::Result<void> evaluate_script(const std::string& label, const std::string& script) = 0;
  // Hands one bridge message (JSON text) to the page's bridge. The page runs
  // the same code for every message, so it is compiled once, not per message.
  virtual base::Result<void> deliver_message(const std::string& label, const std::string& message_text) = 0;
  virtual base::Result<void> clear_web_view_caches(const std::string& label) = 0;
  // Replaces what the view's page marked as its window's drag regions. Only a
  // view in an undecorated window acts on them.
  virtual base::Result<void> set_drag_regions(const std::string& label, const DragRegions& regions) = 0;

  // The answer arrives on the window thread: the chosen paths, or nothing when
  // the user cancelled.
  virtual void show_file_dialog(
      const FileDialogOptions& options,
      std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) = 0;
  // The answer: true for OK or Yes.
  virtual void show_message_dialog(const MessageDialogOptions& options,
                                   std::move_only_function<void(bool)> done) = 0;
};

}  // namespace zelqa::shell
