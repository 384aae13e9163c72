// The window-shell backend on GTK 3 and WebKitGTK 4.1, as the module keeps it
// inside: its own C++ over GTK, driven through the C table in gtk_api.cpp.
// Nothing here crosses to the executable; the events it raises go out through
// the C functions of ZelqaShellGtkEvents.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/gtk_module_api.h"
#include "shell/shell_types.h"

namespace zelqa::shell::gtk {

class GtkBackend;

struct View {
  GtkBackend* owner = nullptr;
  std::string label;
  std::string window_label;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* context = nullptr;
  ZelqaShellRect bounds{};
  bool fill_window = false;
  int context_menu = kZelqaShellContextMenuFull;
  DragRegions drag_regions;
  // A primary press on a drag region, waiting for the pointer to move past
  // the drag threshold (a click or double click does not move the window).
  bool press_pending = false;
  guint press_button = 0;
  double press_x_root = 0;
  double press_y_root = 0;
  // The press went to the window, not the page: so does its release.
  bool swallow_release = false;
  // A resize cursor is shown over the window's edge.
  bool edge_cursor = false;
};

struct Window {
  GtkBackend* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  bool decorated = true;
  // The last outer position and inner size while not maximised, and the one
  // before it: the move to the maximised size may be told before the
  // maximised state is.
  ZelqaShellRect normal{};
  ZelqaShellRect previous_normal{};
};

class GtkBackend {
 public:
  // Raises `events` from now on; the display is already open.
  explicit GtkBackend(const ZelqaShellGtkEvents& events);
  ~GtkBackend();
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  int run();
  void quit(int code);
  // Any thread. Takes the task on, or calls it with run = 0 when it cannot.
  void post(ZelqaShellTaskFn task, void* user) noexcept;

  base::Result<void> create_window(const ZelqaShellWindowOptions& options);
  bool has_window(const std::string& label) const { return windows_.contains(label); }
  base::Result<std::pair<double, double>> window_inner_size(const std::string& label) const;
  base::Result<double> window_scale_factor(const std::string& label) const;
  base::Result<bool> window_is_maximized(const std::string& label) const;
  // The normal rectangle and whether the window is maximised.
  base::Result<std::pair<ZelqaShellRect, bool>> window_placement(const std::string& label) const;
  bool system_prefers_dark() const;
  base::Result<void> minimize_window(const std::string& label);
  base::Result<void> maximize_window(const std::string& label);
  base::Result<void> unmaximize_window(const std::string& label);
  base::Result<void> close_window(const std::string& label);
  base::Result<void> request_user_attention(const std::string& label, int attention);
  base::Result<void> present_window(const std::string& label);

  base::Result<void> add_web_view(const std::string& window_label,
                                  const ZelqaShellWebViewSpec& spec);
  bool has_web_view(const std::string& label) const { return views_.contains(label); }
  std::vector<std::string> web_view_labels() const;
  base::Result<void> navigate(const std::string& label, const std::string& url);
  base::Result<void> set_web_view_bounds(const std::string& label, const ZelqaShellRect& bounds);
  base::Result<void> show_web_view(const std::string& label);
  base::Result<void> hide_web_view(const std::string& label);
  base::Result<void> focus_web_view(const std::string& label);
  base::Result<void> set_web_view_background(const std::string& label, ZelqaShellColor background);
  base::Result<void> close_web_view(const std::string& label);
  base::Result<void> evaluate_script(const std::string& label, const std::string& script);
  base::Result<void> deliver_message(const std::string& label, const std::string& message_text);
  base::Result<void> clear_web_view_caches(const std::string& label);
  base::Result<void> set_drag_regions(const std::string& label, std::vector<ZelqaShellRect> drag,
                                      std::vector<ZelqaShellRect> exclude);

  base::Result<void> show_file_dialog(const ZelqaShellFileDialogOptions& options,
                                      ZelqaShellFileDialogDoneFn done, void* user);
  base::Result<void> show_message_dialog(const ZelqaShellMessageDialogOptions& options,
                                         ZelqaShellMessageDialogDoneFn done, void* user);

 private:
  struct Task {
    ZelqaShellTaskFn run;
    void* user;
  };

  Window* find_window(const std::string& label) const;
  View* find_view(const std::string& label) const;
  View* find_view(GtkWidget* widget) const;
  WebKitWebContext* context_for(const std::string& data_dir, const std::string& cache_dir);
  void window_event(const std::string& label, int event);
  // Where a pointer event at root (`x_root`, `y_root`) on `view` acts.
  struct FramePoint;
  FramePoint frame_point(const View& view, double x_root, double y_root) const;
  bool raising() const { return !shutting_down_; }

  // GTK's callbacks. Nothing thrown inside them reaches GTK: what can throw
  // is fenced, and the rest is noexcept.
  static gboolean drain(gpointer self_pointer) noexcept;
  static gboolean place_child(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation,
                              gpointer self_pointer) noexcept;
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept;
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept;
  static void on_destroy(GtkWidget*, gpointer window_pointer) noexcept;
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept;
  static gboolean on_window_state(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept;
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept;
  // Gives the window's page the keyboard focus when nothing in it has it.
  void focus_page(const Window& window);
  static gboolean on_view_press(GtkWidget* widget, GdkEvent* event, gpointer view_pointer) noexcept;
  static gboolean on_view_motion(GtkWidget* widget, GdkEvent* event, gpointer view_pointer) noexcept;
  static gboolean on_view_release(GtkWidget* widget, GdkEvent* event, gpointer view_pointer) noexcept;
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult* hit, gpointer view_pointer) noexcept;
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer view_pointer) noexcept;
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer view_pointer) noexcept;
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event,
                              gpointer view_pointer) noexcept;
  static void on_file_dialog_response(GtkDialog* dialog, gint response,
                                      gpointer pending_pointer) noexcept;
  static void on_message_dialog_response(GtkDialog* dialog, gint response,
                                         gpointer pending_pointer) noexcept;

  const ZelqaShellGtkEvents events_;
  const std::thread::id main_thread_;
  bool shutting_down_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  std::mutex queue_mutex_;
  std::deque<Task> queue_;     // under queue_mutex_
  guint idle_source_ = 0;      // under queue_mutex_
  bool queue_closed_ = false;  // under queue_mutex_
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::string, std::unique_ptr<View>> views_;
  std::map<std::string, WebKitWebContext*> contexts_;
};

}  // namespace zelqa::shell::gtk
