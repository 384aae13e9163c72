/*
 * Puts up GTK 3 windows with WebKitGTK web views laid over them, and reports what happens to both
 * through a table of C callbacks. Windows and views live in two maps keyed by label, and each view
 * carries the label of its window, which has to exist first. Calls look a record up by label and
 * act on its widget; signals come back through static handlers that get a raw pointer to the
 * record or the backend, so handlers must be disconnected before a record is freed. Work from
 * other threads goes through a locked queue, which an idle source empties on the loop that run()
 * drives until quit().
 */
#include "shell/gtk/gtk_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "shell/callback_fence.h"
#include "shell/gtk/app_scheme.h"
#include "shell/screen_fit.h"
#include "shell/window_frame.h"

namespace zelqa::shell::gtk {
namespace {

// Used twice in add_web_view, as the detail of the signal and as the registered handler name. The
// two must match, and page scripts post to the handler under this same name.
constexpr const char* kBridgeMessageHandler = "zelqa";

// Fits the methods that return a plain Result<void>; the getters that return a value build the
// same text themselves.
base::Result<void> no_window(const std::string& label) {
  return base::fail("no window with the label `" + label + "`");
}

base::Result<void> no_view(const std::string& label) {
  return base::fail("no web view with the label `" + label + "`");
}

// Copies the caller's text, which gives GTK and WebKit the NUL-terminated string they need and
// leaves nothing pointing into the caller's memory.
std::string to_string(ZelqaShellText text) { return std::string(text_view(text)); }

// GTK takes whole pixels. Halves go away from zero, so 10.5 becomes 11 and -10.5 becomes -11.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

// Carries the caller's callback from show_file_dialog to on_file_dialog_response. It is released
// into the signal's user data, and the response handler takes it back into a unique_ptr that frees
// it.
struct PendingFileDialog {
  ZelqaShellFileDialogDoneFn done;
  void* user;
};

// The same hand-over for message dialogs, taken back by on_message_dialog_response.
struct PendingMessageDialog {
  ZelqaShellMessageDialogDoneFn done;
  void* user;
};

// GdkRGBA wants channels from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2. The alpha is fixed at
// 1.0, which makes each colour opaque.
GdkRGBA rgba(ZelqaShellColor color) {
  return {color.red / 255.0, color.green / 255.0, color.blue / 255.0, 1.0};
}

// Paints the window in `color` underneath everything, so that what shows
// before its views have drawn is not the toolkit theme's own background.
void paint_window_background(GtkWidget* window, ZelqaShellColor color) {
  // With channels up to 255 the longest text is 48 characters and its NUL, so it fits with room to
  // spare.
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgb(%u, %u, %u); }",
                static_cast<unsigned>(color.red), static_cast<unsigned>(color.green),
                static_cast<unsigned>(color.blue));
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  // Added to this window's own style context and not to the screen, so other windows keep their
  // look. Application priority ranks above the theme, whose background would win otherwise.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                 GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference, so the one from the constructor is given up here.
  g_object_unref(provider);
}

// The work areas of the monitors (root coordinates), the primary one first,
// which takes a place that lies on none.
std::vector<Rect> monitor_work_areas() {
  std::vector<Rect> areas;
  GdkDisplay* display = gdk_display_get_default();
  // Without a display the list is empty, and create_window passes it on to fit_on_screen like
  // that.
  if (display == nullptr) return areas;
  // Can be null when the display names no primary monitor. No entry then matches below, and the
  // display's own order stands.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const Rect rect{static_cast<double>(area.x), static_cast<double>(area.y),
                    static_cast<double>(area.width), static_cast<double>(area.height)};
    // With monitors A, B and C and B as the primary, the result is B, A, C.
    if (monitor == primary) {
      areas.insert(areas.begin(), rect);
    } else {
      areas.push_back(rect);
    }
  }
  return areas;
}

// The window manager's edge for a resize, and the pointer shown over it.
struct EdgeLook {
  GdkWindowEdge edge;
  const char* cursor;
};

// on_view_press takes the edge and on_view_motion the cursor name, both from this one table, so
// the pointer shown over an edge agrees with the resize that a press there starts.
EdgeLook edge_look(FrameEdge edge) {
  switch (edge) {
    case FrameEdge::NorthWest:
      return {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"};
    case FrameEdge::North:
      return {GDK_WINDOW_EDGE_NORTH, "n-resize"};
    case FrameEdge::NorthEast:
      return {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"};
    case FrameEdge::West:
      return {GDK_WINDOW_EDGE_WEST, "w-resize"};
    case FrameEdge::East:
      return {GDK_WINDOW_EDGE_EAST, "e-resize"};
    case FrameEdge::SouthWest:
      return {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"};
    case FrameEdge::South:
      return {GDK_WINDOW_EDGE_SOUTH, "s-resize"};
    case FrameEdge::SouthEast:
      return {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"};
  }
  // Reached only by a value that matches none of the cases. The switch has no default label, which
  // lets the compiler warn when a new edge is not handled.
  return {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"};
}

// What stays of the engine's menu in a text field: the editing itself, the
// spelling and the input helpers; never the browser's navigation or tools.
bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    // filter_menu looks at top-level items alone, so keeping a submenu's entry keeps whatever is
    // inside it.
    case WEBKIT_CONTEXT_MENU_ACTION_FONT_MENU:
    case WEBKIT_CONTEXT_MENU_ACTION_BOLD:
    case WEBKIT_CONTEXT_MENU_ACTION_ITALIC:
    case WEBKIT_CONTEXT_MENU_ACTION_UNDERLINE:
    case WEBKIT_CONTEXT_MENU_ACTION_OUTLINE:
      return true;
    // Items with any other stock action end up here, so what a newer engine adds to its menu stays
    // out until it is listed above.
    default:
      return false;
  }
}

// Keeps the items `keep` accepts and the separators between kept items.
template <class Keep>
void filter_menu(WebKitContextMenu* menu, Keep keep) {
  // Items are collected first and removed after the walk, because removing one during the walk
  // would pull the list node from under the loop.
  std::vector<WebKitContextMenuItem*> doomed;
  // Turns true at the first kept item and stays so. For separator, Copy, separator, Reload,
  // separator, Paste, separator, with only Copy and Paste accepted, the first separator goes for
  // lack of an item before it, the second waits, the third goes as a double, and Paste confirms
  // the second. The last one waits in vain, which leaves Copy, separator, Paste.
  bool after_item = false;
  WebKitContextMenuItem* pending_separator = nullptr;
  for (GList* entry = webkit_context_menu_get_items(menu); entry != nullptr; entry = entry->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(entry->data);
    if (webkit_context_menu_item_is_separator(item)) {
      if (!after_item || pending_separator != nullptr) {
        doomed.push_back(item);
      } else {
        pending_separator = item;
      }
      continue;
    }
    if (keep(webkit_context_menu_item_get_stock_action(item))) {
      after_item = true;
      // An accepted item after the waiting separator settles that the separator stays, and the
      // next one may wait in its turn.
      pending_separator = nullptr;
    } else {
      doomed.push_back(item);
    }
  }
  // Still waiting at the end means that no kept item followed, so it would close the menu with a
  // bare line.
  if (pending_separator != nullptr) doomed.push_back(pending_separator);
  for (WebKitContextMenuItem* item : doomed) webkit_context_menu_remove(menu, item);
}

}  // namespace

// What lies under a pointer position, as frame_point finds it. The window can be null, and
// on_view_press uses it for every kind of hit but Page, so a hit left at its default has to be of
// kind Page.
struct GtkBackend::FramePoint {
  Window* window = nullptr;
  FrameHit hit;
};

// Notes the constructing thread as the window thread, which run() later checks itself against. The
// backend therefore has to be built on the thread that will run the loop.
GtkBackend::GtkBackend(const ZelqaShellGtkEvents& events)
    : events_(events), main_thread_(std::this_thread::get_id()) {}

GtkBackend::~GtkBackend() {
  shutting_down_ = true;
  std::deque<Task> dropped;
  {
    std::lock_guard lock(queue_mutex_);
    // drain() gets a raw pointer to this object, so a source still waiting must go before the
    // object does.
    if (idle_source_ != 0) g_source_remove(idle_source_);
    idle_source_ = 0;
    // From here on post() queues nothing and answers the task at once with 0.
    queue_closed_ = true;
    // The tasks are moved out and run after the lock is released, since one that calls post()
    // would otherwise wait on a mutex its own thread already holds.
    dropped.swap(queue_);
  }
  // Told while every record is still whole: what the executable frees here
  // may call back in.
  for (const Task& task : dropped) task.run(task.user, 0);
  // The windows and web views are left to the end of the process, which
  // follows at once: tearing WebKit views down after the loop has ended can
  // wait forever on their web processes. Only our signal handlers go, so
  // nothing calls back into records that are about to be freed.
  for (auto& [label, view] : views_) {
    // The handlers were connected with the record as their user data, so one call per object drops
    // them all. The content manager is an object of its own and needs a second call.
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web_view),
                                         view.get());
  }
  for (auto& [label, window] : windows_) {
    g_signal_handlers_disconnect_by_data(window->window, window.get());
    // place_child was connected with the backend as its data, not the window record, so the call
    // above does not cover it.
    g_signal_handlers_disconnect_by_data(window->overlay, this);
  }
}

int GtkBackend::run() {
  ZELQA_ASSERT(std::this_thread::get_id() == main_thread_,
               "the event loop must run on the thread that started GTK");
  // Each run starts afresh: a quit() made before run() does not carry over into it.
  exit_code_ = 0;
  quit_requested_ = false;
  gtk_main();
  return exit_code_;
}

void GtkBackend::quit(int code) {
  // The first call decides. After quit(2) and then quit(0), run() returns 2.
  if (quit_requested_) return;
  quit_requested_ = true;
  exit_code_ = code;
  // Calling gtk_main_quit() with no loop running is an error in GTK, so the level is checked
  // first.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// Hands a task to the window thread. The second argument tells the task its fate: 1 when drain()
// runs it on the loop, 0 when it was refused here or dropped by the destructor. A refused task
// runs on the calling thread, so its function must be ready for either thread.
void GtkBackend::post(ZelqaShellTaskFn task, void* user) noexcept {
  // Turns true only once push_back has returned, so a task that did not get into the queue is
  // answered below.
  bool queued = false;
  run_fenced("a task for the window thread", [&] {
    std::lock_guard lock(queue_mutex_);
    if (queue_closed_) return;
    queue_.push_back({task, user});
    queued = true;
    // One source serves a whole burst: three posts before the loop turns make one source and a
    // batch of three. The default priority, above that of ordinary idle work, keeps the tasks from
    // waiting behind redraws.
    if (idle_source_ == 0)
      idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
  });
  // Runs after the lock has been released, so the task may call post() again.
  if (!queued) task(user, 0);
}

base::Result<void> GtkBackend::create_window(const ZelqaShellWindowOptions& options) {
  auto window = std::make_unique<Window>();
  window->owner = this;
  window->label = to_string(options.label);
  const std::string title = to_string(options.title);
  // GTK owns the toplevel and the record only points to it. The record goes when the widget is
  // destroyed, in on_destroy.
  window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window->window), title.c_str());
  window->decorated = options.decorated != 0;
  gtk_window_set_decorated(GTK_WINDOW(window->window), window->decorated ? TRUE : FALSE);
  if (options.has_background) paint_window_background(window->window, options.background);
  double width = options.width;
  double height = options.height;
  // A placement replaces the plain width and height, and maximized is looked at only together with
  // one. Without it the window manager chooses the position.
  if (options.has_placement) {
    // A kept place may lie partly or wholly off the monitors there are now.
    const Size min_size =
        options.has_min_size ? Size{options.min_width, options.min_height} : Size{1, 1};
    const std::vector<Rect> areas = monitor_work_areas();
    const ScreenFit fit = fit_on_screen({options.placement.x, options.placement.y,
                                         options.placement.width, options.placement.height},
                                        areas, min_size);
    width = fit.rect.width;
    height = fit.rect.height;
    // A window that starts maximised may get no usable configure event before that, so
    // window_placement needs a normal rectangle from the start. Filling previous_normal too gives
    // on_window_state the same rectangle to fall back on.
    window->normal = {fit.rect.x, fit.rect.y, fit.rect.width, fit.rect.height};
    window->previous_normal = window->normal;
    // When the position is not kept, the fitted size still applies but the window manager places
    // the window.
    if (fit.keep_position) {
      gtk_window_move(GTK_WINDOW(window->window), rounded(fit.rect.x), rounded(fit.rect.y));
    }
    // Asked before the window is shown, so it applies when the window first appears. The default
    // size set below is then what it returns to when restored.
    if (options.maximized) gtk_window_maximize(GTK_WINDOW(window->window));
  }
  gtk_window_set_default_size(GTK_WINDOW(window->window), rounded(width), rounded(height));
  if (options.has_min_size) {
    GdkGeometry hints{};
    hints.min_width = rounded(options.min_width);
    hints.min_height = rounded(options.min_height);
    // The mask names which fields of the hints count; the rest of the structure is ignored.
    gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // Views are overlay children placed by rectangle; the base child only
  // gives the overlay its size, so no view's size ever bounds the window's.
  window->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window->overlay), gtk_event_box_new());
  gtk_container_add(GTK_CONTAINER(window->window), window->overlay);
  // GTK asks this handler for each overlay child at layout time. It gets the backend because the
  // child widget has yet to be looked up among the views.
  g_signal_connect(window->overlay, "get-child-position", G_CALLBACK(&GtkBackend::place_child),
                   this);
  g_signal_connect(window->window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in),
                   window.get());
  g_signal_connect(window->window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out),
                   window.get());
  g_signal_connect(window->window, "delete-event", G_CALLBACK(&GtkBackend::on_delete),
                   window.get());
  g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), window.get());
  g_signal_connect(window->window, "configure-event", G_CALLBACK(&GtkBackend::on_configure),
                   window.get());
  g_signal_connect(window->window, "window-state-event", G_CALLBACK(&GtkBackend::on_window_state),
                   window.get());
  g_signal_connect(window->window, "map-event", G_CALLBACK(&GtkBackend::on_map), window.get());
  gtk_widget_show_all(window->window);
  const std::string label = window->label;
  // Moving the unique_ptr does not move the record, so the pointers given to the signals above
  // stay right.
  windows_[label] = std::move(window);
  return base::ok();
}

base::Result<std::pair<double, double>> GtkBackend::window_inner_size(
    const std::string& label) const {
  const Window* window = find_window(label);
  if (window == nullptr) return base::fail("no window with the label `" + label + "`");
  int width = 0;
  int height = 0;
  // In logical pixels. Multiplied by window_scale_factor they give device pixels: a width of 800
  // at a factor of 2 covers 1600.
  gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
  return std::pair{static_cast<double>(width), static_cast<double>(height)};
}

base::Result<double> GtkBackend::window_scale_factor(const std::string& label) const {
  const Window* window = find_window(label);
  if (window == nullptr) return base::fail("no window with the label `" + label + "`");
  // GTK 3 knows whole factors only, so this is 1.0, 2.0 and so on, not 1.5.
  return static_cast<double>(gtk_widget_get_scale_factor(window->window));
}

base::Result<bool> GtkBackend::window_is_maximized(const std::string& label) const {
  const Window* window = find_window(label);
  if (window == nullptr) return base::fail("no window with the label `" + label + "`");
  return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window->window)));
}

// Gives the rectangle to restore later and whether the window is maximised. A window of 1200 by
// 800 at (100, 50) that fills a larger screen is still reported with those four numbers, and with
// true beside them.
base::Result<std::pair<ZelqaShellRect, bool>> GtkBackend::window_placement(
    const std::string& label) const {
  const Window* window = find_window(label);
  if (window == nullptr) return base::fail("no window with the label `" + label + "`");
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  const bool maximized = gtk_window_is_maximized(gtk_window);
  if (!maximized) {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(gtk_window, &x, &y);
    gtk_window_get_size(gtk_window, &width, &height);
    return std::pair{ZelqaShellRect{static_cast<double>(x), static_cast<double>(y),
                                    static_cast<double>(width), static_cast<double>(height)},
                     false};
  }
  // The widget would give the maximised size here, so the rectangle kept by on_configure and
  // on_window_state is used instead.
  return std::pair{window->normal, true};
}

// As the web engine decides "prefers-color-scheme" on GTK 3: the setting that
// asks applications for a dark theme, else a theme whose name says it is dark.
bool GtkBackend::system_prefers_dark() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  if (prefer_dark) return true;
  // Tests the end of the name alone: "Adwaita-dark" and "Adwaita:dark" count as dark, "Darkness"
  // and a null name do not. The colon form is how GTK_THEME names a variant.
  const auto dark_name = [](const char* name) {
    return name != nullptr && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark") ||
                               g_str_has_suffix(name, ":dark"));
  };
  // The environment variable overrides the configured theme, so once it is set its answer is
  // final, even when that answer is not dark.
  if (const char* theme = g_getenv("GTK_THEME")) return dark_name(theme);
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-theme-name", &theme_name, nullptr);
  const bool dark = dark_name(theme_name);
  // g_object_get hands out a copy of the string, which is ours to free.
  g_free(theme_name);
  return dark;
}

base::Result<void> GtkBackend::minimize_window(const std::string& label) {
  Window* window = find_window(label);
  if (window == nullptr) return no_window(label);
  gtk_window_iconify(GTK_WINDOW(window->window));
  return base::ok();
}

base::Result<void> GtkBackend::maximize_window(const std::string& label) {
  Window* window = find_window(label);
  if (window == nullptr) return no_window(label);
  // A request to the window manager, answered later by a window-state-event. window_is_maximized
  // can still say false right after this returns.
  gtk_window_maximize(GTK_WINDOW(window->window));
  return base::ok();
}

base::Result<void> GtkBackend::unmaximize_window(const std::string& label) {
  Window* window = find_window(label);
  if (window == nullptr) return no_window(label);
  gtk_window_unmaximize(GTK_WINDOW(window->window));
  return base::ok();
}

base::Result<void> GtkBackend::close_window(const std::string& label) {
  Window* window = find_window(label);
  if (window == nullptr) return no_window(label);
  // Takes the same way as the close button: a delete-event reaches on_delete, and the destruction
  // that follows reaches on_destroy, which removes the records.
  gtk_window_close(GTK_WINDOW(window->window));
  return base::ok();
}

base::Result<void> GtkBackend::request_user_attention(const std::string& label, int attention) {
  Window* window = find_window(label);
  if (window == nullptr) return no_window(label);
  // X11 has one urgency hint; both kinds set it.
  gtk_window_set_urgency_hint(GTK_WINDOW(window->window), attention != kZelqaShellAttentionNone);
  return base::ok();
}

base::Result<void> GtkBackend::present_window(const std::string& label) {
  Window* window = find_window(label);
  if (window == nullptr) return no_window(label);
  GtkWindow* gtk_window = GTK_WINDOW(window->window);
  // A minimised window is brought back and a hidden one shown before it is raised.
  gtk_window_deiconify(gtk_window);
  gtk_widget_show(window->window);
  // Raises and focuses through the window manager when there is one, and
  // directly on the X server when there is none.
  gtk_window_present_with_time(gtk_window, GDK_CURRENT_TIME);
  return base::ok();
}

base::Result<void> GtkBackend::add_web_view(const std::string& window_label,
                                            const ZelqaShellWebViewSpec& spec) {
  Window* window = find_window(window_label);
  if (window == nullptr) return no_window(window_label);
  auto view = std::make_unique<View>();
  view->owner = this;
  view->label = to_string(spec.label);
  // The link to the window is its label, not a pointer. on_destroy finds the views to drop by it,
  // and hide_web_view and frame_point look the window up again each time.
  view->window_label = window_label;
  view->bounds = spec.bounds;
  // While this is set, place_child ignores the bounds and lets the view follow the window.
  // set_web_view_bounds clears it.
  view->fill_window = spec.fill_window != 0;
  view->context_menu = spec.context_menu;
  const std::string url = to_string(spec.url);
  std::vector<std::string> init_scripts;
  for (size_t i = 0; i < spec.init_script_count; ++i)
    init_scripts.push_back(to_string(spec.init_scripts[i]));
  view->context = context_for(to_string(spec.data_dir), to_string(spec.cache_dir));

  // One content manager per view: a script message is known to come from
  // this view because it arrives on this view's manager.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (const auto& source : init_scripts) {
    // Runs before the page's own scripts, in the top frame only, so embedded frames do not get it.
    // The manager keeps a reference of its own, hence the unref after adding.
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  const std::string signal = std::string("script-message-received::") + kBridgeMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkBackend::on_script_message), view.get());
  // Registered after the signal is connected, so that no message can come in before someone
  // listens.
  webkit_user_content_manager_register_script_message_handler(content, kBridgeMessageHandler);

  // The context and the content manager can be set only while the view is being constructed, which
  // is why both are passed as properties here.
  view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", view->context,
                                                "user-content-manager", content, nullptr));
  // The web view now holds the manager, and webkit_web_view_get_user_content_manager finds it
  // again when its handlers must be disconnected.
  g_object_unref(content);
  g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy),
                   view.get());
  g_signal_connect(view->web_view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed),
                   view.get());
  if (spec.has_background) {
    const GdkRGBA color = rgba(spec.background);
    webkit_web_view_set_background_color(view->web_view, &color);
  }
  // For the other settings nothing is connected and the engine's menu is left as it is.
  if (view->context_menu == kZelqaShellContextMenuEditingOnly) {
    g_signal_connect(view->web_view, "context-menu", G_CALLBACK(&GtkBackend::on_context_menu),
                     view.get());
  }
  if (!window->decorated) {
    // Ahead of the engine's own handlers: what moves or resizes the window
    // never reaches the page.
    g_signal_connect(view->web_view, "button-press-event", G_CALLBACK(&GtkBackend::on_view_press),
                     view.get());
    g_signal_connect(view->web_view, "motion-notify-event",
                     G_CALLBACK(&GtkBackend::on_view_motion), view.get());
    g_signal_connect(view->web_view, "button-release-event",
                     G_CALLBACK(&GtkBackend::on_view_release), view.get());
  }
  // The overlay takes over the widget's floating reference. The record only borrows the pointer,
  // so it must not be used once the widget is destroyed.
  gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(view->web_view));
  gtk_widget_show(GTK_WIDGET(view->web_view));
  // Comes after the policy and load handlers are connected, so the first page is asked about and
  // reported like later ones. With an empty address the view stays blank.
  if (!url.empty()) webkit_web_view_load_uri(view->web_view, url.c_str());
  const std::string label = view->label;
  views_[label] = std::move(view);
  // focus_page searches views_, so it can find the new view only after the line above.
  focus_page(*window);
  return base::ok();
}

std::vector<std::string> GtkBackend::web_view_labels() const {
  std::vector<std::string> labels;
  for (const auto& [label, view] : views_) labels.push_back(label);
  return labels;
}

base::Result<void> GtkBackend::navigate(const std::string& label, const std::string& url) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  webkit_web_view_load_uri(view->web_view, url.c_str());
  return base::ok();
}

base::Result<void> GtkBackend::set_web_view_bounds(const std::string& label,
                                                   const ZelqaShellRect& bounds) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  view->bounds = bounds;
  // From now on the view keeps these bounds when the window changes size, and focus_page no longer
  // picks it by itself.
  view->fill_window = false;
  // The overlay asks place_child for positions only during layout, so without a new layout the
  // changed bounds would not show yet.
  if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view->web_view)))
    gtk_widget_queue_resize(parent);
  return base::ok();
}

base::Result<void> GtkBackend::show_web_view(const std::string& label) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  gtk_widget_show(GTK_WIDGET(view->web_view));
  return base::ok();
}

base::Result<void> GtkBackend::hide_web_view(const std::string& label) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  gtk_widget_hide(GTK_WIDGET(view->web_view));
  // A hidden view that had the focus leaves the window without one.
  if (const Window* window = find_window(view->window_label)) focus_page(*window);
  return base::ok();
}

base::Result<void> GtkBackend::focus_web_view(const std::string& label) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  // Moves the focus within the view's own window; bringing that window to the front is left to
  // present_window.
  gtk_widget_grab_focus(GTK_WIDGET(view->web_view));
  return base::ok();
}

base::Result<void> GtkBackend::set_web_view_background(const std::string& label,
                                                       ZelqaShellColor background) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  const GdkRGBA color = rgba(background);
  webkit_web_view_set_background_color(view->web_view, &color);
  return base::ok();
}

// GTK picks a focus when a window is first shown, before any view is in it,
// and drops it when the focused view hides: without this the keyboard
// reaches nothing until the user clicks.
void GtkBackend::focus_page(const Window& window) {
  GtkWidget* focused = gtk_window_get_focus(GTK_WINDOW(window.window));
  // A focused widget that can still be seen is left alone. is_visible looks at the parents too, so
  // a widget inside something hidden does not count.
  if (focused != nullptr && gtk_widget_is_visible(focused)) return;
  // Takes the first match in the order of the map. Views placed by bounds are passed over, so a
  // window that has no others keeps the focus as it was.
  for (const auto& [label, view] : views_) {
    if (view->window_label == window.label && view->fill_window &&
        gtk_widget_get_visible(GTK_WIDGET(view->web_view))) {
      gtk_widget_grab_focus(GTK_WIDGET(view->web_view));
      return;
    }
  }
}

base::Result<void> GtkBackend::close_web_view(const std::string& label) {
  const auto it = views_.find(label);
  if (it == views_.end()) return no_view(label);
  View* view = it->second.get();
  // Its signals must not reach the record freed below, not even those the
  // destruction itself raises.
  g_signal_handlers_disconnect_by_data(view->web_view, view);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web_view), view);
  // Takes the widget out of the overlay, which lets go of its reference. The record's pointer is
  // stale from here until the next line drops the record.
  gtk_widget_destroy(GTK_WIDGET(view->web_view));
  views_.erase(it);
  return base::ok();
}

base::Result<void> GtkBackend::deliver_message(const std::string& label,
                                               const std::string& message_text) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  // One function body for every message, with the message as its argument:
  // the page compiles it once, where a script of its own per message would
  // be compiled anew every time.
  static constexpr char kReceive[] =
      "if (window.__zelqaBridge) window.__zelqaBridge.receive(JSON.parse(message));";
  // The keys of this dictionary become the parameters of the function, so "message" has to match
  // the name used in kReceive. A text of {"id":1} arrives as a string and JSON.parse makes the
  // object of it. The text must be UTF-8 and valid JSON.
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&arguments, "{sv}", "message",
                        g_variant_new_string(message_text.c_str()));
  // There is no completion callback, so success here means handed to the engine, not received. A
  // page without the bridge object drops the message, and an exception in the page is not reported
  // back.
  webkit_web_view_call_async_javascript_function(view->web_view, kReceive, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, nullptr, nullptr);
  return base::ok();
}

base::Result<void> GtkBackend::evaluate_script(const std::string& label,
                                               const std::string& script) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  // The length is passed along, so the script is not measured by its NUL. With no callback given,
  // its result and its errors are dropped.
  webkit_web_view_evaluate_javascript(view->web_view, script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  return base::ok();
}

base::Result<void> GtkBackend::clear_web_view_caches(const std::string& label) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  // The data manager belongs to the context, which views with the same folders share. Clearing one
  // view's caches therefore clears them for those others too.
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(view->context);
  const auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                                         WEBKIT_WEBSITE_DATA_DISK_CACHE);
  // The 0 is a time span and means entries of any age. Cookies and stored page data are not among
  // the types, so they stay. The clearing goes on after this returns, and nobody is told of its
  // end.
  webkit_website_data_manager_clear(data, types, 0, nullptr, nullptr, nullptr);
  return base::ok();
}

base::Result<void> GtkBackend::set_drag_regions(const std::string& label,
                                                std::vector<ZelqaShellRect> drag,
                                                std::vector<ZelqaShellRect> exclude) {
  View* view = find_view(label);
  if (view == nullptr) return no_view(label);
  const auto to_rects = [](const std::vector<ZelqaShellRect>& rects) {
    std::vector<Rect> out;
    out.reserve(rects.size());
    for (const ZelqaShellRect& rect : rects) out.push_back({rect.x, rect.y, rect.width, rect.height});
    return out;
  };
  // Replaces both earlier lists, so two empty ones clear them. The rectangles count from the
  // view's top left corner, as frame_point translates the pointer there before comparing.
  view->drag_regions = {to_rects(drag), to_rects(exclude)};
  return base::ok();
}

base::Result<void> GtkBackend::show_file_dialog(const ZelqaShellFileDialogOptions& options,
                                                ZelqaShellFileDialogDoneFn done, void* user) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  const char* accept = "_Select";
  switch (options.kind) {
    // The folder action and label set above already fit this kind.
    case kZelqaShellPickFolder:
      break;
    case kZelqaShellPickFile:
    case kZelqaShellPickFiles:
      action = GTK_FILE_CHOOSER_ACTION_OPEN;
      accept = "_Open";
      break;
    case kZelqaShellSaveFile:
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
      break;
    default:
      // Refused before a dialog exists, so the caller gets the error and done is not called.
      return base::fail("unknown file dialog kind " + std::to_string(options.kind));
  }
  // Everything that can throw comes before the dialog exists.
  const std::string title = to_string(options.title);
  const std::string accept_label = to_string(options.accept_label);
  const std::string cancel_label = to_string(options.cancel_label);
  const std::string default_name = to_string(options.default_name);
  const std::string starting_dir = to_string(options.starting_dir);
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
  for (size_t i = 0; i < options.filter_count; ++i) {
    const ZelqaShellFileFilter& filter = options.filters[i];
    auto& [name, patterns] =
        filters.emplace_back(to_string(filter.name), std::vector<std::string>{});
    // Extensions come without their dot: "png" becomes the pattern "*.png".
    for (size_t j = 0; j < filter.extension_count; ++j)
      patterns.push_back("*." + to_string(filter.extensions[j]));
  }
  // A label that matches no window is no error; the dialog then opens without a parent and not
  // modal.
  const Window* parent = find_window(to_string(options.parent_window));
  auto pending = std::make_unique<PendingFileDialog>(PendingFileDialog{done, user});

  // An underscore marks the letter used as the keyboard shortcut, in the caller's labels as well.
  // The handler reads only GTK_RESPONSE_ACCEPT as a choice, so the accept button must carry it.
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      title.empty() ? nullptr : title.c_str(),
      parent != nullptr ? GTK_WINDOW(parent->window) : nullptr, action,
      cancel_label.empty() ? "_Cancel" : cancel_label.c_str(), GTK_RESPONSE_CANCEL,
      accept_label.empty() ? accept : accept_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.kind == kZelqaShellPickFiles);
  if (options.kind == kZelqaShellSaveFile) {
    // The question about replacing an existing file is asked inside the dialog, so an accepted
    // name has been confirmed by the time the response arrives.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
  }
  if (parent != nullptr) {
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  }
  if (options.has_starting_dir) gtk_file_chooser_set_current_folder(chooser, starting_dir.c_str());
  for (const auto& [name, patterns] : filters) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, name.c_str());
    for (const auto& pattern : patterns) gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    // The chooser takes over the new filter's floating reference, so there is nothing to free
    // here.
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::on_file_dialog_response),
                   pending.release());
  // Returns at once without a loop of its own; the answer comes later through the response signal.
  gtk_widget_show(dialog);
  return base::ok();
}

base::Result<void> GtkBackend::show_message_dialog(const ZelqaShellMessageDialogOptions& options,
                                                   ZelqaShellMessageDialogDoneFn done, void* user) {
  // Unlike the file dialog, a kind or button set that is not known is not refused here: it falls
  // back to an information message with an OK button.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.kind == kZelqaShellMessageWarning) type = GTK_MESSAGE_WARNING;
  if (options.kind == kZelqaShellMessageError) type = GTK_MESSAGE_ERROR;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  if (options.buttons == kZelqaShellButtonsOkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
  if (options.buttons == kZelqaShellButtonsYesNo) buttons = GTK_BUTTONS_YES_NO;
  const std::string title = to_string(options.title);
  const std::string text = to_string(options.text);
  const std::string accept_label = to_string(options.accept_label);
  const std::string cancel_label = to_string(options.cancel_label);
  // With the caller's texts the buttons are added here, with the responses
  // the toolkit's own buttons would give.
  const bool own_labels = !accept_label.empty() || !cancel_label.empty();
  auto pending = std::make_unique<PendingMessageDialog>(PendingMessageDialog{done, user});
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type,
                             own_labels ? GTK_BUTTONS_NONE : buttons, "%s", text.c_str());
  if (own_labels) {
    const bool yes_no = buttons == GTK_BUTTONS_YES_NO;
    // The cancelling button is added first and so stands before the accepting one. For OkCancel
    // with "Delete" as the accept text and no cancel text, the buttons are "_Cancel" and "Delete",
    // answering GTK_RESPONSE_CANCEL and GTK_RESPONSE_OK. A lone OK button gets no partner, even
    // when a cancel text is given.
    if (buttons != GTK_BUTTONS_OK) {
      gtk_dialog_add_button(GTK_DIALOG(dialog),
                            cancel_label.empty() ? "_Cancel" : cancel_label.c_str(),
                            yes_no ? GTK_RESPONSE_NO : GTK_RESPONSE_CANCEL);
    }
    gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label.empty() ? "_OK" : accept_label.c_str(),
                          yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
  }
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::on_message_dialog_response),
                   pending.release());
  gtk_widget_show(dialog);
  return base::ok();
}

// The pointer is borrowed from the map and ends with the window, so it should not be kept across a
// callback that might close it.
Window* GtkBackend::find_window(const std::string& label) const {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

View* GtkBackend::find_view(const std::string& label) const {
  const auto it = views_.find(label);
  return it == views_.end() ? nullptr : it->second.get();
}

// For GTK callbacks, which know the widget but not the label. Walks through the views and gives
// null for a widget that belongs to none.
View* GtkBackend::find_view(GtkWidget* widget) const {
  for (const auto& [label, view] : views_) {
    if (GTK_WIDGET(view->web_view) == widget) return view.get();
  }
  return nullptr;
}

// One web context per data folder: WebKitGTK binds the data folders to the
// context, so views that share a folder share a context.
WebKitWebContext* GtkBackend::context_for(const std::string& data_dir,
                                          const std::string& cache_dir) {
  // The line break keeps different pairs apart: without it "/ab" with "c" and "/a" with "bc" would
  // both give "/abc".
  const std::string key = data_dir + '\n' + cache_dir;
  if (const auto it = contexts_.find(key); it != contexts_.end()) return it->second;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // Done once for each context and before any view uses it; a reused context returns above and
  // does not register the scheme again.
  register_app_scheme(context);
  // The map keeps the reference from the constructor, so a context outlives the views made with it
  // and is there for the next one.
  contexts_[key] = context;
  return context;
}

// The window notices go through here, and nothing is passed on while raising() says no.
void GtkBackend::window_event(const std::string& label, int event) {
  if (raising()) events_.window_event(events_.user, c_text(label), event);
}

gboolean GtkBackend::drain(gpointer self_pointer) noexcept {
  auto* self = static_cast<GtkBackend*>(self_pointer);
  std::deque<Task> batch;
  {
    std::lock_guard lock(self->queue_mutex_);
    batch.swap(self->queue_);
    // The source ends with this call, so its id is cleared under the same lock that empties the
    // queue. A post() made while the batch runs then starts a new source, and its task waits for a
    // later turn of the loop.
    self->idle_source_ = 0;
  }
  // Run without the lock, so that tasks may post more and other threads are not held up.
  for (const Task& task : batch) task.run(task.user, 1);
  return G_SOURCE_REMOVE;
}

gboolean GtkBackend::place_child(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation,
                                 gpointer self_pointer) noexcept {
  auto* self = static_cast<GtkBackend*>(self_pointer);
  const View* view = self->find_view(widget);
  // FALSE leaves the child to the overlay's default placement.
  if (view == nullptr) return FALSE;
  if (view->fill_window) {
    allocation->x = 0;
    allocation->y = 0;
    allocation->width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
    allocation->height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
  } else {
    allocation->x = rounded(view->bounds.x);
    allocation->y = rounded(view->bounds.y);
    // A negative size is not allowed in an allocation: a width of -3.2 rounds to -3 and becomes 0.
    allocation->width = std::max(0, rounded(view->bounds.width));
    allocation->height = std::max(0, rounded(view->bounds.height));
  }
  return TRUE;
}

gboolean GtkBackend::on_focus_in(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept {
  auto* window = static_cast<Window*>(window_pointer);
  window->owner->window_event(window->label, kZelqaShellWindowFocused);
  // FALSE lets GTK's own focus handling go on after the notice; the other window handlers return
  // it for the same reason.
  return FALSE;
}

gboolean GtkBackend::on_focus_out(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept {
  auto* window = static_cast<Window*>(window_pointer);
  window->owner->window_event(window->label, kZelqaShellWindowUnfocused);
  return FALSE;
}

gboolean GtkBackend::on_delete(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept {
  auto* window = static_cast<Window*>(window_pointer);
  // A notice only: window_event returns nothing, so the receiver cannot stop the closing from
  // here.
  window->owner->window_event(window->label, kZelqaShellWindowCloseRequested);
  return FALSE;  // go on and destroy it
}

void GtkBackend::on_destroy(GtkWidget*, gpointer window_pointer) noexcept {
  run_fenced("a window's destruction", [&] {
    auto* window = static_cast<Window*>(window_pointer);
    GtkBackend* self = window->owner;
    // Copied because the record, and the label in it, goes before the function ends, while the
    // events below still need the name.
    const std::string label = window->label;
    // The views' widgets go down with the window; their signals must not reach
    // records that are about to be freed.
    std::erase_if(self->views_, [&](const auto& entry) {
      if (entry.second->window_label != label) return false;
      View* view = entry.second.get();
      g_signal_handlers_disconnect_by_data(view->web_view, view);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web_view),
                                           view);
      return true;
    });
    // A dying window can raise more signals, a loss of focus for one, and they would get a pointer
    // to the freed record.
    g_signal_handlers_disconnect_by_data(window->window, window);
    // The record leaves the map but lives to the end of this block. A callback that asks for the
    // label during the events below is told that there is no such window.
    auto owned = std::move(self->windows_[label]);
    self->windows_.erase(label);
    // The records are cleaned up either way; only the notices depend on this.
    if (!self->raising()) return;
    self->window_event(label, kZelqaShellWindowDestroyed);
    // Looked at after the destroyed notice, so a receiver that opens a new window in answer to it
    // keeps this one from being raised. With windows A and B, closing A gives one notice, and
    // closing B gives both.
    if (self->windows_.empty()) self->events_.last_window_closed(self->events_.user);
  });
}

gboolean GtkBackend::on_configure(GtkWidget* widget, GdkEvent*, gpointer window_pointer) noexcept {
  auto* window = static_cast<Window*>(window_pointer);
  GtkWindow* gtk_window = GTK_WINDOW(widget);
  // A maximised size is not the one to restore, so the remembered rectangle stays as it was.
  if (gtk_window_is_maximized(gtk_window)) return FALSE;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(gtk_window, &x, &y);
  gtk_window_get_size(gtk_window, &width, &height);
  const ZelqaShellRect now{static_cast<double>(x), static_cast<double>(y),
                           static_cast<double>(width), static_cast<double>(height)};
  // Configure events may repeat the same numbers. Without this test the second one would copy
  // normal into previous_normal, and the last different rectangle, which on_window_state may need,
  // would be lost.
  if (now.x == window->normal.x && now.y == window->normal.y && now.width == window->normal.width &&
      now.height == window->normal.height) {
    return FALSE;
  }
  window->previous_normal = window->normal;
  window->normal = now;
  return FALSE;
}

gboolean GtkBackend::on_window_state(GtkWidget* widget, GdkEvent* event,
                                     gpointer window_pointer) noexcept {
  auto* window = static_cast<Window*>(window_pointer);
  const GdkEventWindowState& state = event->window_state;
  // Changes of other states, such as minimising or focus, come through the same signal and are not
  // reported here.
  if ((state.changed_mask & GDK_WINDOW_STATE_MAXIMIZED) == 0) return FALSE;
  const bool maximized = (state.new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  window->owner->window_event(window->label,
                              maximized ? kZelqaShellWindowMaximized : kZelqaShellWindowRestored);
  if (!maximized) return FALSE;
  // Told the maximised size before the state: that size is not the normal one.
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  // Say normal is 1200 by 800 and the configure event with 1920 by 1040 comes before the state:
  // on_configure has then stored 1920 by 1040 as normal and 1200 by 800 as previous. The sizes
  // match here, so the earlier one is put back. If the state comes first, on_configure skips the
  // large size, nothing matches, and normal stays.
  if (window->normal.width == width && window->normal.height == height)
    window->normal = window->previous_normal;
  return FALSE;
}

gboolean GtkBackend::on_map(GtkWidget*, GdkEvent*, gpointer window_pointer) noexcept {
  auto* window = static_cast<Window*>(window_pointer);
  // Covers views that were added before the window came on screen; for later ones add_web_view
  // makes the same call.
  window->owner->focus_page(*window);
  return FALSE;
}

// Turns a pointer position on the screen into a place on the window's frame. The early returns
// leave the hit at its default, among them the one for windows that the window manager decorates.
GtkBackend::FramePoint GtkBackend::frame_point(const View& view, double x_root,
                                               double y_root) const {
  FramePoint point;
  point.window = find_window(view.window_label);
  if (point.window == nullptr || point.window->decorated) return point;
  GtkWidget* toplevel = point.window->window;
  GdkWindow* toplevel_window = gtk_widget_get_window(toplevel);
  if (toplevel_window == nullptr) return point;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(toplevel_window, &origin_x, &origin_y);
  int view_x = 0;
  int view_y = 0;
  // With the pointer at (530, 350), the window's origin at (500, 300) and the view at (0, 40) in
  // it, the window position is (30, 50) and the view position (30, 10).
  gtk_widget_translate_coordinates(GTK_WIDGET(view.web_view), toplevel, 0, 0, &view_x, &view_y);
  const double window_x = x_root - origin_x;
  const double window_y = y_root - origin_y;
  GtkWindow* gtk_window = GTK_WINDOW(toplevel);
  // A maximised window or one of fixed size has no edges to pull, so frame_hit is told so.
  const bool resizable = gtk_window_get_resizable(gtk_window) && !gtk_window_is_maximized(gtk_window);
  const Size size{static_cast<double>(gtk_widget_get_allocated_width(toplevel)),
                  static_cast<double>(gtk_widget_get_allocated_height(toplevel))};
  // Takes both positions, because the drag regions are measured from the view and the resize edges
  // from the whole window.
  point.hit = frame_hit(view.drag_regions, window_x - view_x, window_y - view_y, window_x, window_y,
                        size, resizable);
  return point;
}

gboolean GtkBackend::on_view_press(GtkWidget*, GdkEvent* event, gpointer view_pointer) noexcept {
  auto* view = static_cast<View*>(view_pointer);
  const GdkEventButton& press = event->button;
  if (press.button != GDK_BUTTON_PRIMARY) return FALSE;
  const FramePoint point = view->owner->frame_point(*view, press.x_root, press.y_root);
  if (point.hit.kind == FrameHit::Kind::Page) return FALSE;
  GtkWindow* gtk_window = GTK_WINDOW(point.window->window);
  // The page does not see this press, so it must not see the matching release either;
  // on_view_release reads this flag.
  view->swallow_release = true;
  // A double-click arrives as press, release, press, double press. This drops the wait for a move
  // that the second plain press began, so moving the mouse after a double-click does not drag the
  // window.
  view->press_pending = false;
  if (point.hit.kind == FrameHit::Kind::Resize) {
    // The extra events for double and triple clicks are swallowed without starting a second
    // resize.
    if (press.type == GDK_BUTTON_PRESS) {
      gtk_window_begin_resize_drag(gtk_window, edge_look(point.hit.edge).edge, static_cast<int>(press.button),
                                   rounded(press.x_root), rounded(press.y_root), press.time);
    }
    return TRUE;
  }
  if (press.type == GDK_2BUTTON_PRESS) {
    if (gtk_window_is_maximized(gtk_window)) {
      gtk_window_unmaximize(gtk_window);
    } else {
      gtk_window_maximize(gtk_window);
    }
  } else if (press.type == GDK_BUTTON_PRESS) {
    // The move begins only when on_view_motion sees enough travel, so a click that stays in place
    // can still become a double-click.
    view->press_pending = true;
    view->press_button = press.button;
    view->press_x_root = press.x_root;
    view->press_y_root = press.y_root;
  }
  return TRUE;
}

gboolean GtkBackend::on_view_motion(GtkWidget* widget, GdkEvent* event,
                                    gpointer view_pointer) noexcept {
  auto* view = static_cast<View*>(view_pointer);
  const GdkEventMotion& motion = event->motion;
  if (view->press_pending) {
    // Small movements are swallowed and do nothing. With GTK's usual threshold of 8 pixels, going
    // from x 200 to 203 keeps waiting, and going to 212 starts the move.
    if (gtk_drag_check_threshold(widget, rounded(view->press_x_root), rounded(view->press_y_root),
                                 rounded(motion.x_root), rounded(motion.y_root))) {
      view->press_pending = false;
      if (const Window* window = view->owner->find_window(view->window_label)) {
        // Gives the point of the press and not the current one, so the distance already travelled
        // counts as part of the move.
        gtk_window_begin_move_drag(GTK_WINDOW(window->window), static_cast<int>(view->press_button),
                                   rounded(view->press_x_root), rounded(view->press_y_root),
                                   motion.time);
      }
    }
    return TRUE;
  }
  // With a button held the page is in the middle of its own drag, such as selecting text, and must
  // go on getting the motion even over an edge.
  if ((motion.state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0) return FALSE;
  // The resize cursor over the edges; the page's own elsewhere.
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  const FramePoint point = view->owner->frame_point(*view, motion.x_root, motion.y_root);
  if (point.hit.kind == FrameHit::Kind::Resize && gdk_window != nullptr) {
    GdkCursor* cursor =
        gdk_cursor_new_from_name(gtk_widget_get_display(widget), edge_look(point.hit.edge).cursor);
    gdk_window_set_cursor(gdk_window, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
    // Remembers that the cursor is ours, so it is taken back once on leaving the edge and the
    // page's cursors are not touched on other motions.
    view->edge_cursor = true;
    // Keeps the motion from the page, which could otherwise set its own cursor over the edge.
    return TRUE;
  }
  if (view->edge_cursor && gdk_window != nullptr) {
    gdk_window_set_cursor(gdk_window, nullptr);
    view->edge_cursor = false;
  }
  return FALSE;
}

gboolean GtkBackend::on_view_release(GtkWidget*, GdkEvent* event, gpointer view_pointer) noexcept {
  auto* view = static_cast<View*>(view_pointer);
  // A release whose press went to the page goes to the page as well.
  if (event->button.button != GDK_BUTTON_PRIMARY || !view->swallow_release) return FALSE;
  view->swallow_release = false;
  view->press_pending = false;
  return TRUE;
}

gboolean GtkBackend::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                     WebKitHitTestResult* hit, gpointer) noexcept {
  // Asked before the selection, so selected text in an input field gets the whole editing menu and
  // not just Copy.
  if (webkit_hit_test_result_context_is_editable(hit)) {
    filter_menu(menu, is_editing_action);
  } else if (webkit_hit_test_result_context_is_selection(hit)) {
    filter_menu(menu, [](WebKitContextMenuAction action) {
      return action == WEBKIT_CONTEXT_MENU_ACTION_COPY;
    });
  } else {
    // TRUE tells the engine not to show a menu, so outside of fields and selections there is none.
    return TRUE;
  }
  // An empty menu is suppressed rather than shown.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

void GtkBackend::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                   gpointer view_pointer) noexcept {
  auto* view = static_cast<View*>(view_pointer);
  GtkBackend* self = view->owner;
  if (!self->raising()) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The page has to send text; numbers, objects and other values are dropped without an answer.
  if (!jsc_value_is_string(value)) return;
  // As bytes, so that a NUL inside the text does not cut it short.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  run_fenced("a script message", [&] {
    const std::string label = view->label;  // the view may go while the handler runs
    self->events_.script_message(self->events_.user, c_text(label), ZelqaShellText{data, size});
  });
  // The text passed to the callback points into these bytes, so it lasts only as long as the call
  // and a receiver that needs it later must copy it.
  g_bytes_unref(bytes);
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type,
                                      gpointer view_pointer) noexcept {
  // New windows and responses also come through this signal; FALSE leaves those to the engine's
  // default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* view = static_cast<View*>(view_pointer);
  GtkBackend* self = view->owner;
  if (!self->raising()) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool allowed = false;  // a navigation that cannot be asked about is refused
  run_fenced("a navigation", [&] {
    const std::string label = view->label;
    allowed = self->events_.navigation(self->events_.user, c_text(label),
                                       c_text(uri != nullptr ? uri : "")) != 0;
  });
  // The decision is settled either way before returning, and TRUE tells the engine that no other
  // handler has to make it.
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

void GtkBackend::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event,
                                 gpointer view_pointer) noexcept {
  // Redirects and the commit in between are not reported. WebKit ends failed loads with the
  // finished event too, so finished does not mean that the page arrived.
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  auto* view = static_cast<View*>(view_pointer);
  GtkBackend* self = view->owner;
  if (!self->raising()) return;
  const char* uri = webkit_web_view_get_uri(web_view);
  run_fenced("a page load", [&] {
    const std::string label = view->label;
    self->events_.page_load(
        self->events_.user, c_text(label),
        event == WEBKIT_LOAD_STARTED ? kZelqaShellPageLoadStarted : kZelqaShellPageLoadFinished,
        c_text(uri != nullptr ? uri : ""));
  });
}

void GtkBackend::on_file_dialog_response(GtkDialog* dialog, gint response,
                                         gpointer pending_pointer) noexcept {
  // Takes the record back from the signal, so it is freed when this function ends, after the
  // callback.
  std::unique_ptr<PendingFileDialog> pending(static_cast<PendingFileDialog*>(pending_pointer));
  // Closing the dialog by its frame or with Escape gives other responses than ACCEPT and so counts
  // as a cancel.
  GSList* names = response == GTK_RESPONSE_ACCEPT
                      ? gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog))
                      : nullptr;
  std::vector<ZelqaShellText> paths;
  // A list that cannot be handed on whole is answered as a cancel, never in part.
  const bool listed = run_fenced("a file dialog's answer", [&] {
    for (GSList* item = names; item != nullptr; item = item->next) {
      // Points into the list and copies nothing, which is why the list is freed only after done
      // has returned. A receiver that keeps the paths must copy them.
      paths.push_back(c_text(static_cast<const char*>(item->data)));
    }
  });
  // Destroyed before the callback, so a receiver that opens another dialog does not find this one
  // still on screen. The names are separate copies and survive it.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (listed && !paths.empty()) {
    // Two chosen files give 1 with a count of 2; a cancel gives 0 with a null list and a count of
    // 0.
    pending->done(pending->user, 1, paths.data(), paths.size());
  } else {
    pending->done(pending->user, 0, nullptr, 0);
  }
  g_slist_free_full(names, g_free);
}

void GtkBackend::on_message_dialog_response(GtkDialog* dialog, gint response,
                                            gpointer pending_pointer) noexcept {
  std::unique_ptr<PendingMessageDialog> pending(
      static_cast<PendingMessageDialog*>(pending_pointer));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // OK and Yes both answer 1, which covers the buttons with the caller's texts as well. Cancel, No
  // and closing the dialog answer 0.
  pending->done(pending->user, response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES ? 1 : 0);
}

}  // namespace zelqa::shell::gtk
