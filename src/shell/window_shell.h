// The window shell: windows and web views, the invoke bridge, events and
// channels to the pages, dialogs, exit and restart. It sits on a Backend (the
// GTK/WebKitGTK module in the desktop, the headless one in tests) and owns
// everything the two have in common.
//
// Threads: the window thread runs the event loop and every hook. Methods marked
// "any thread" post to it when called elsewhere; the others assert they are on it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/backend.h"
#include "shell/blocking_pool.h"
#include "shell/responder.h"
#include "shell/shell_types.h"

namespace zelqa::shell {

// Receives every page call that is not a built-in command, on the blocking
// pool. `view_label` is the view the call came through, never a value the page
// sent.
using InvokeHandler = std::function<void(std::string view_label, std::string name,
                                         nlohmann::json args, Responder responder)>;
// A command the shell answers itself (names like "plugin:window|..."); runs on
// the window thread.
using BuiltinCommand = std::function<void(const std::string& view_label, const nlohmann::json& args,
                                          Responder responder)>;
using PageLoadHook = std::function<void(const std::string& view_label, const PageLoadEvent& event)>;
using WindowEventListener = std::function<void(const std::string& window_label, WindowEvent event)>;

struct ShellConfig {
  // Names the default data folder of views that have none of their own.
  std::string app_id = "org.zelqa.desktop";
  // The command line a restart starts again (the executable's path first).
  std::vector<std::string> argv;
  // Starts the new copy on restart; the default runs /proc/self/exe with `argv`
  // and this process's environment.
  std::function<base::Result<void>(const std::vector<std::string>& argv)> relaunch;
};

// The page marks the parts of its own title bar that move the window with
// this attribute; controls inside them stay the page's, as does any element
// marked with the second one.
inline constexpr const char* kDragRegionAttribute = "data-window-drag";
inline constexpr const char* kNoDragAttribute = "data-window-no-drag";

// The shell's own page script that reports the marked drag regions; every
// view runs it after the bridge.
std::string_view drag_region_script();

// The label of every view, for `emit`.
inline constexpr std::nullopt_t kAllViews = std::nullopt;

class WindowShell {
 public:
  static base::Result<std::unique_ptr<WindowShell>> create(std::unique_ptr<Backend> backend,
                                                           std::shared_ptr<BlockingPool> pool,
                                                           ShellConfig config = {});
  ~WindowShell();
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Hooks, installed before `run`.
  void set_invoke_handler(InvokeHandler handler);
  void set_page_load_hook(PageLoadHook hook);
  void set_window_event_listener(WindowEventListener listener);
  // Runs once on the window thread when the event loop has ended, before a restart.
  void set_exit_hook(std::function<void()> hook);
  // Runs on the window thread when a restart is asked for, while the windows
  // are still there, before the loop ends.
  void set_restart_hook(std::function<void()> hook);
  void register_builtin_command(std::string name, BuiltinCommand command);
  // A plug-in's page script, run in every view made afterwards, after the bridge.
  void add_plugin_script(std::string script);

  // Runs the event loop on the calling thread, which becomes the window thread.
  // `setup` runs first inside the loop; its error is written to standard error
  // and ends the loop with code 101. Returns the exit code: the one given to
  // `exit`, 0 when the last window closed, 0 after a restart.
  int run(std::move_only_function<base::Result<void>()> setup);

  // Any thread.
  void post_to_main(std::move_only_function<void()> closure);
  bool is_main_thread() const;
  void assert_main_thread() const;
  void assert_not_main_thread() const;
  void exit(int code);
  // Ends the loop, runs the exit hook, then starts the program again.
  void restart();
  // Sends an event to one view or to every view (`kAllViews`). The payload
  // reaches the page with its keys in the order it was built.
  void emit(std::optional<std::string> view_label, std::string event,
            nlohmann::ordered_json payload);
  void evaluate_script(std::string view_label, std::string script);
  // Hands one bridge message (JSON text) to the view's bridge.
  void deliver_message(std::string view_label, std::string message_text);
  void navigate(std::string view_label, std::string url);
  void set_web_view_bounds(std::string view_label, Rect bounds);
  void show_web_view(std::string view_label);
  void hide_web_view(std::string view_label);
  void focus_web_view(std::string view_label);
  // Does nothing when there is no such view.
  void set_web_view_background(std::string view_label, Color background);
  // Does nothing when there is no such view.
  void close_web_view(std::string view_label);
  void clear_web_view_caches(std::string view_label);
  void minimize_window(std::string window_label);
  void maximize_window(std::string window_label);
  void unmaximize_window(std::string window_label);
  void close_window(std::string window_label);
  // nullopt withdraws the request.
  void request_user_attention(std::string window_label, std::optional<AttentionKind> kind);
  // Un-minimises, shows and focuses the window; does nothing when there is none.
  void present_window(std::string window_label);
  // `done` runs on the window thread with the chosen paths, or nothing on cancel.
  void show_file_dialog(FileDialogOptions options,
                        std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done);
  void show_message_dialog(MessageDialogOptions options, std::move_only_function<void(bool)> done);

  // Window thread only.
  base::Result<void> create_window(const WindowOptions& options);
  bool has_window(const std::string& label) const;
  bool has_web_view(const std::string& label) const;
  base::Result<Size> window_inner_size(const std::string& label) const;
  base::Result<double> window_scale_factor(const std::string& label) const;
  base::Result<bool> window_is_maximized(const std::string& label) const;
  base::Result<WindowPlacement> window_placement(const std::string& label) const;
  bool system_prefers_dark() const;
  base::Result<void> add_web_view(const std::string& window_label, WebViewOptions options);

  // The folder of views that have no data folder of their own.
  const std::filesystem::path& default_data_dir() const { return default_data_dir_; }
  const std::filesystem::path& default_cache_dir() const { return default_cache_dir_; }

  Backend& backend() { return *backend_; }

 private:
  class Events;
  class Sink;

  WindowShell(std::unique_ptr<Backend> backend, std::shared_ptr<BlockingPool> pool, ShellConfig config);
  void on_script_message(const std::string& view_label, std::string_view body);
  // Runs `action` on the window thread, now when already there.
  void on_main(std::move_only_function<void()> action);

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<BlockingPool> pool_;
  ShellConfig config_;
  std::filesystem::path default_data_dir_;
  std::filesystem::path default_cache_dir_;
  std::unique_ptr<Events> events_;
  std::shared_ptr<Sink> sink_;

  // Set before `run`, read on the window thread (and the pool, for the handler).
  std::shared_ptr<const InvokeHandler> invoke_handler_;
  PageLoadHook page_load_hook_;
  WindowEventListener window_listener_;
  std::function<void()> exit_hook_;
  std::function<void()> restart_hook_;
  std::map<std::string, BuiltinCommand, std::less<>> builtins_;
  std::vector<std::string> plugin_scripts_;
  // Window thread only.
  std::map<std::string, NavigationFilter, std::less<>> navigation_filters_;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace zelqa::shell
