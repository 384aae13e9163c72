// A backend without a display: it keeps windows and views as records of what
// it was asked to do, runs the event loop as a plain task queue, and lets a
// test play the page's part (posting bridge messages, reporting page loads and
// navigations, answering dialogs).
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"

namespace zelqa::shell {

struct HeadlessWindow {
  WindowOptions options;
  // The outer position; (0, 0) unless the options placed the window.
  double x = 0;
  double y = 0;
  Size inner_size;
  bool minimized = false;
  bool maximized = false;
  std::optional<AttentionKind> attention;
  // How often the window was brought forward.
  int presents = 0;
};

struct HeadlessWebView {
  std::string window_label;
  WebViewSpec spec;
  std::string url;
  Rect bounds;
  bool visible = true;
  // How often the view was given the keyboard focus.
  int focuses = 0;
  std::vector<std::string> evaluated_scripts;
  int cache_clears = 0;
  DragRegions drag_regions;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();

  void set_events(BackendEvents* events) override;
  int run(std::move_only_function<void()> on_ready) override;
  void quit(int code) override;
  void post_to_main(std::move_only_function<void()> closure) override;
  bool is_main_thread() const override;

  base::Result<void> create_window(const WindowOptions& options) override;
  bool has_window(const std::string& label) const override;
  base::Result<Size> window_inner_size(const std::string& label) const override;
  base::Result<double> window_scale_factor(const std::string& label) const override;
  base::Result<bool> window_is_maximized(const std::string& label) const override;
  base::Result<WindowPlacement> window_placement(const std::string& label) const override;
  bool system_prefers_dark() const override { return prefers_dark_; }
  base::Result<void> minimize_window(const std::string& label) override;
  base::Result<void> maximize_window(const std::string& label) override;
  base::Result<void> unmaximize_window(const std::string& label) override;
  base::Result<void> close_window(const std::string& label) override;
  base::Result<void> request_user_attention(const std::string& label,
                                            std::optional<AttentionKind> kind) override;
  base::Result<void> present_window(const std::string& label) override;
  base::Result<void> add_web_view(const std::string& window_label, const WebViewSpec& spec) override;
  bool has_web_view(const std::string& label) const override;
  std::vector<std::string> web_view_labels() const override;
  base::Result<void> navigate(const std::string& label, const std::string& url) override;
  base::Result<void> set_web_view_bounds(const std::string& label, const Rect& bounds) override;
  base::Result<void> show_web_view(const std::string& label) override;
  base::Result<void> hide_web_view(const std::string& label) override;
  base::Result<void> focus_web_view(const std::string& label) override;
  base::Result<void> set_web_view_background(const std::string& label, Color background) override;
  base::Result<void> close_web_view(const std::string& label) override;
  base::Result<void> evaluate_script(const std::string& label, const std::string& script) override;
  // Recorded among the evaluated scripts in the bridge's delivery form.
  base::Result<void> deliver_message(const std::string& label, const std::string& message_text) override;
  base::Result<void> clear_web_view_caches(const std::string& label) override;
  base::Result<void> set_drag_regions(const std::string& label, const DragRegions& regions) override;
  void show_file_dialog(
      const FileDialogOptions& options,
      std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) override;
  void show_message_dialog(const MessageDialogOptions& options,
                           std::move_only_function<void(bool)> done) override;

  // The page's side, for tests; window thread only (post them there).
  // As the bridge script of view `label` posting `body`.
  void page_posts(const std::string& label, std::string_view body);
  // As the view loading `url`: the navigation filter, then Started and Finished.
  // Returns whether the navigation was allowed.
  bool page_loads(const std::string& label, const std::string& url);
  void window_event(const std::string& label, WindowEvent event);
  // As the user moving or resizing the window.
  void place_window(const std::string& label, double x, double y, Size inner_size);
  // The desktop's theme; window thread.
  void set_system_prefers_dark(bool dark) { prefers_dark_ = dark; }
  // Answers the oldest open file dialog.
  bool answer_file_dialog(std::optional<std::vector<std::filesystem::path>> answer);
  bool answer_message_dialog(bool accepted);

  // What the backend was asked to do. Window thread only.
  const std::map<std::string, HeadlessWindow>& windows() const { return windows_; }
  const std::map<std::string, HeadlessWebView>& web_views() const { return views_; }
  const std::vector<FileDialogOptions>& file_dialogs_shown() const { return file_dialogs_shown_; }
  const std::vector<MessageDialogOptions>& message_dialogs_shown() const { return message_dialogs_shown_; }

 private:
  BackendEvents* events_ = nullptr;
  bool prefers_dark_ = false;
  std::thread::id main_thread_;
  std::mutex queue_mutex_;
  std::condition_variable queue_wake_;
  std::deque<std::move_only_function<void()>> queue_;
  bool running_ = false;
  std::optional<int> exit_code_;

  std::map<std::string, HeadlessWindow> windows_;
  std::map<std::string, HeadlessWebView> views_;
  std::vector<FileDialogOptions> file_dialogs_shown_;
  std::vector<MessageDialogOptions> message_dialogs_shown_;
  std::deque<std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)>> open_file_dialogs_;
  std::deque<std::move_only_function<void(bool)>> open_message_dialogs_;
};

}  // namespace zelqa::shell
