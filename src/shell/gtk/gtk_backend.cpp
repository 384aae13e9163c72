// The window-shell backend on GTK 3 and WebKitGTK 4.1. Built as a shared
// module that the desktop mode loads with dlopen; nothing else links GTK.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/gtk/app_scheme.h"

namespace zelqa::shell::gtk {
namespace {

base::Result<void> no_window(const std::string& label) {
  return base::fail("no window with the label `" + label + "`");
}

base::Result<void> no_view(const std::string& label) {
  return base::fail("no web view with the label `" + label + "`");
}

class GtkBackend;

struct View {
  GtkBackend* owner = nullptr;
  std::string label;
  std::string window_label;
  WebKitWebView* web_view = nullptr;
  WebKitWebContext* context = nullptr;
  Rect bounds;
  bool fill_window = false;
};

struct Window {
  GtkBackend* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
};

class GtkBackend final : public Backend {
 public:
  GtkBackend() : main_thread_(std::this_thread::get_id()) {}

  ~GtkBackend() override {
    shutting_down_ = true;
    {
      std::lock_guard lock(queue_mutex_);
      if (idle_source_ != 0) g_source_remove(idle_source_);
      idle_source_ = 0;
      queue_.clear();
    }
    // The windows and web views are left to the end of the process, which
    // follows at once: tearing WebKit views down after the loop has ended can
    // wait forever on their web processes. Only our signal handlers go, so
    // nothing calls back into records that are about to be freed.
    for (auto& [label, view] : views_) {
      g_signal_handlers_disconnect_by_data(view->web_view, view.get());
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web_view), view.get());
    }
    for (auto& [label, window] : windows_) {
      g_signal_handlers_disconnect_by_data(window->window, window.get());
      g_signal_handlers_disconnect_by_data(window->overlay, this);
    }
  }

  void set_events(BackendEvents* events) override { events_ = events; }

  int run(std::move_only_function<void()> on_ready) override {
    ZELQA_ASSERT(is_main_thread(), "the event loop must run on the thread that started GTK");
    exit_code_ = 0;
    quit_requested_ = false;
    post_to_main(std::move(on_ready));
    gtk_main();
    return exit_code_;
  }

  void quit(int code) override {
    if (quit_requested_) return;
    quit_requested_ = true;
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post_to_main(std::move_only_function<void()> closure) override {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(closure));
    if (idle_source_ == 0) idle_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  base::Result<void> create_window(const WindowOptions& options) override {
    auto window = std::make_unique<Window>();
    window->owner = this;
    window->label = options.label;
    window->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window->window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window->window), static_cast<int>(std::lround(options.inner_size.width)),
                                static_cast<int>(std::lround(options.inner_size.height)));
    if (options.min_inner_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(std::lround(options.min_inner_size->width));
      hints.min_height = static_cast<int>(std::lround(options.min_inner_size->height));
      gtk_window_set_geometry_hints(GTK_WINDOW(window->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // Views are overlay children placed by rectangle; the base child only
    // gives the overlay its size, so no view's size ever bounds the window's.
    window->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window->overlay), gtk_event_box_new());
    gtk_container_add(GTK_CONTAINER(window->window), window->overlay);
    g_signal_connect(window->overlay, "get-child-position", G_CALLBACK(&GtkBackend::place_child), this);
    g_signal_connect(window->window, "focus-in-event", G_CALLBACK(&GtkBackend::on_focus_in), window.get());
    g_signal_connect(window->window, "focus-out-event", G_CALLBACK(&GtkBackend::on_focus_out), window.get());
    g_signal_connect(window->window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), window.get());
    g_signal_connect(window->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), window.get());
    gtk_widget_show_all(window->window);
    windows_[options.label] = std::move(window);
    return base::ok();
  }

  bool has_window(const std::string& label) const override { return windows_.contains(label); }

  base::Result<Size> window_inner_size(const std::string& label) const override {
    const Window* window = find_window(label);
    if (window == nullptr) return base::fail("no window with the label `" + label + "`");
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window->window), &width, &height);
    return Size{static_cast<double>(width), static_cast<double>(height)};
  }

  base::Result<double> window_scale_factor(const std::string& label) const override {
    const Window* window = find_window(label);
    if (window == nullptr) return base::fail("no window with the label `" + label + "`");
    return static_cast<double>(gtk_widget_get_scale_factor(window->window));
  }

  base::Result<bool> window_is_maximized(const std::string& label) const override {
    const Window* window = find_window(label);
    if (window == nullptr) return base::fail("no window with the label `" + label + "`");
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window->window)));
  }

  base::Result<void> minimize_window(const std::string& label) override {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    gtk_window_iconify(GTK_WINDOW(window->window));
    return base::ok();
  }

  base::Result<void> maximize_window(const std::string& label) override {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    gtk_window_maximize(GTK_WINDOW(window->window));
    return base::ok();
  }

  base::Result<void> unmaximize_window(const std::string& label) override {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    gtk_window_unmaximize(GTK_WINDOW(window->window));
    return base::ok();
  }

  base::Result<void> close_window(const std::string& label) override {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    gtk_window_close(GTK_WINDOW(window->window));
    return base::ok();
  }

  base::Result<void> request_user_attention(const std::string& label, std::optional<AttentionKind> kind) override {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    // X11 has one urgency hint; both kinds set it.
    gtk_window_set_urgency_hint(GTK_WINDOW(window->window), kind.has_value());
    return base::ok();
  }

  base::Result<void> present_window(const std::string& label) override {
    Window* window = find_window(label);
    if (window == nullptr) return no_window(label);
    GtkWindow* gtk_window = GTK_WINDOW(window->window);
    gtk_window_deiconify(gtk_window);
    gtk_widget_show(window->window);
    // Raises and focuses through the window manager when there is one, and
    // directly on the X server when there is none.
    gtk_window_present_with_time(gtk_window, GDK_CURRENT_TIME);
    return base::ok();
  }

  base::Result<void> add_web_view(const std::string& window_label, const WebViewSpec& spec) override {
    Window* window = find_window(window_label);
    if (window == nullptr) return no_window(window_label);
    auto view = std::make_unique<View>();
    view->owner = this;
    view->label = spec.label;
    view->window_label = window_label;
    view->bounds = spec.bounds;
    view->fill_window = spec.fill_window;
    view->context = context_for(spec.data_dir.string(), spec.cache_dir.string());

    // One content manager per view: a script message is known to come from
    // this view because it arrives on this view's manager.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : spec.init_scripts) {
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    const std::string signal = std::string("script-message-received::") + kBridgeMessageHandler;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkBackend::on_script_message), view.get());
    webkit_user_content_manager_register_script_message_handler(content, kBridgeMessageHandler);

    view->web_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", view->context,
                                                  "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view->web_view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), view.get());
    g_signal_connect(view->web_view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), view.get());
    gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay), GTK_WIDGET(view->web_view));
    gtk_widget_show(GTK_WIDGET(view->web_view));
    if (!spec.url.empty()) webkit_web_view_load_uri(view->web_view, spec.url.c_str());
    views_[spec.label] = std::move(view);
    return base::ok();
  }

  bool has_web_view(const std::string& label) const override { return views_.contains(label); }

  std::vector<std::string> web_view_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, view] : views_) labels.push_back(label);
    return labels;
  }

  base::Result<void> navigate(const std::string& label, const std::string& url) override {
    View* view = find_view(label);
    if (view == nullptr) return no_view(label);
    webkit_web_view_load_uri(view->web_view, url.c_str());
    return base::ok();
  }

  base::Result<void> set_web_view_bounds(const std::string& label, const Rect& bounds) override {
    View* view = find_view(label);
    if (view == nullptr) return no_view(label);
    view->bounds = bounds;
    view->fill_window = false;
    if (GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(view->web_view))) gtk_widget_queue_resize(parent);
    return base::ok();
  }

  base::Result<void> show_web_view(const std::string& label) override {
    View* view = find_view(label);
    if (view == nullptr) return no_view(label);
    gtk_widget_show(GTK_WIDGET(view->web_view));
    return base::ok();
  }

  base::Result<void> hide_web_view(const std::string& label) override {
    View* view = find_view(label);
    if (view == nullptr) return no_view(label);
    gtk_widget_hide(GTK_WIDGET(view->web_view));
    return base::ok();
  }

  base::Result<void> evaluate_script(const std::string& label, const std::string& script) override {
    View* view = find_view(label);
    if (view == nullptr) return no_view(label);
    webkit_web_view_evaluate_javascript(view->web_view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return base::ok();
  }

  base::Result<void> clear_web_view_caches(const std::string& label) override {
    View* view = find_view(label);
    if (view == nullptr) return no_view(label);
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(view->context);
    const auto types = static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
                                                           WEBKIT_WEBSITE_DATA_DISK_CACHE);
    webkit_website_data_manager_clear(data, types, 0, nullptr, nullptr, nullptr);
    return base::ok();
  }

  void show_file_dialog(
      const FileDialogOptions& options,
      std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    const char* accept = "_Select";
    switch (options.kind) {
      case FileDialogKind::PickFolder: break;
      case FileDialogKind::PickFile:
      case FileDialogKind::PickFiles: action = GTK_FILE_CHOOSER_ACTION_OPEN; accept = "_Open"; break;
      case FileDialogKind::SaveFile: action = GTK_FILE_CHOOSER_ACTION_SAVE; accept = "_Save"; break;
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.empty() ? nullptr : options.title.c_str(), nullptr,
                                                    action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.kind == FileDialogKind::PickFiles);
    if (options.kind == FileDialogKind::SaveFile) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.default_name.empty()) gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
    }
    if (options.starting_dir) gtk_file_chooser_set_current_folder(chooser, options.starting_dir->c_str());
    for (const auto& filter : options.filters) {
      GtkFileFilter* gtk_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
      for (const auto& extension : filter.extensions) {
        gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
    auto* pending = new std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)>(
        std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::on_file_dialog_response), pending);
    gtk_widget_show(dialog);
  }

  void show_message_dialog(const MessageDialogOptions& options, std::move_only_function<void(bool)> done) override {
    GtkMessageType type = GTK_MESSAGE_INFO;
    if (options.kind == MessageKind::Warning) type = GTK_MESSAGE_WARNING;
    if (options.kind == MessageKind::Error) type = GTK_MESSAGE_ERROR;
    GtkButtonsType buttons = GTK_BUTTONS_OK;
    if (options.buttons == MessageButtons::OkCancel) buttons = GTK_BUTTONS_OK_CANCEL;
    if (options.buttons == MessageButtons::YesNo) buttons = GTK_BUTTONS_YES_NO;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s",
                                               options.text.c_str());
    if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    auto* pending = new std::move_only_function<void(bool)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(&GtkBackend::on_message_dialog_response), pending);
    gtk_widget_show(dialog);
  }

 private:
  static constexpr const char* kBridgeMessageHandler = "zelqa";

  Window* find_window(const std::string& label) const {
    const auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  View* find_view(const std::string& label) const {
    const auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  View* find_view(GtkWidget* widget) const {
    for (const auto& [label, view] : views_) {
      if (GTK_WIDGET(view->web_view) == widget) return view.get();
    }
    return nullptr;
  }

  // One web context per data folder: WebKitGTK binds the data folders to the
  // context, so views that share a folder share a context.
  WebKitWebContext* context_for(const std::string& data_dir, const std::string& cache_dir) {
    const std::string key = data_dir + '\n' + cache_dir;
    if (const auto it = contexts_.find(key); it != contexts_.end()) return it->second;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    register_app_scheme(context);
    contexts_[key] = context;
    return context;
  }

  static gboolean drain(gpointer self_pointer) {
    auto* self = static_cast<GtkBackend*>(self_pointer);
    std::deque<std::move_only_function<void()>> batch;
    {
      std::lock_guard lock(self->queue_mutex_);
      batch.swap(self->queue_);
      self->idle_source_ = 0;
    }
    for (auto& closure : batch) closure();
    return G_SOURCE_REMOVE;
  }

  static gboolean place_child(GtkOverlay* overlay, GtkWidget* widget, GdkRectangle* allocation, gpointer self_pointer) {
    auto* self = static_cast<GtkBackend*>(self_pointer);
    const View* view = self->find_view(widget);
    if (view == nullptr) return FALSE;
    if (view->fill_window) {
      allocation->x = 0;
      allocation->y = 0;
      allocation->width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
      allocation->height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
    } else {
      allocation->x = static_cast<int>(std::lround(view->bounds.x));
      allocation->y = static_cast<int>(std::lround(view->bounds.y));
      allocation->width = std::max(0, static_cast<int>(std::lround(view->bounds.width)));
      allocation->height = std::max(0, static_cast<int>(std::lround(view->bounds.height)));
    }
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer window_pointer) {
    auto* window = static_cast<Window*>(window_pointer);
    window->owner->window_event(window->label, WindowEvent::Focused);
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer window_pointer) {
    auto* window = static_cast<Window*>(window_pointer);
    window->owner->window_event(window->label, WindowEvent::Unfocused);
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer window_pointer) {
    auto* window = static_cast<Window*>(window_pointer);
    window->owner->window_event(window->label, WindowEvent::CloseRequested);
    return FALSE;  // go on and destroy it
  }

  static void on_destroy(GtkWidget*, gpointer window_pointer) {
    auto* window = static_cast<Window*>(window_pointer);
    GtkBackend* self = window->owner;
    const std::string label = window->label;
    // The views' widgets go down with the window; their signals must not reach
    // records that are about to be freed.
    std::erase_if(self->views_, [&](const auto& entry) {
      if (entry.second->window_label != label) return false;
      View* view = entry.second.get();
      g_signal_handlers_disconnect_by_data(view->web_view, view);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view->web_view), view);
      return true;
    });
    g_signal_handlers_disconnect_by_data(window->window, window);
    auto owned = std::move(self->windows_[label]);
    self->windows_.erase(label);
    if (self->shutting_down_) return;
    self->window_event(label, WindowEvent::Destroyed);
    if (self->windows_.empty() && self->events_ != nullptr) self->events_->on_last_window_closed();
  }

  void window_event(const std::string& label, WindowEvent event) {
    if (!shutting_down_ && events_ != nullptr) events_->on_window_event(label, event);
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view_pointer) {
    auto* view = static_cast<View*>(view_pointer);
    GtkBackend* self = view->owner;
    if (self->shutting_down_ || self->events_ == nullptr) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    const std::string label = view->label;  // the view may go while the handler runs
    self->events_->on_script_message(label, text);
    g_free(text);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer view_pointer) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* view = static_cast<View*>(view_pointer);
    GtkBackend* self = view->owner;
    if (self->shutting_down_ || self->events_ == nullptr) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string label = view->label;
    if (self->events_->on_navigation(label, uri != nullptr ? uri : "")) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer view_pointer) {
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    auto* view = static_cast<View*>(view_pointer);
    GtkBackend* self = view->owner;
    if (self->shutting_down_ || self->events_ == nullptr) return;
    const char* uri = webkit_web_view_get_uri(web_view);
    const std::string label = view->label;
    self->events_->on_page_load(
        label, {event == WEBKIT_LOAD_STARTED ? PageLoadKind::Started : PageLoadKind::Finished, uri ? uri : ""});
  }

  static void on_file_dialog_response(GtkDialog* dialog, gint response, gpointer pending_pointer) {
    auto* pending =
        static_cast<std::move_only_function<void(std::optional<std::vector<std::filesystem::path>>)>*>(pending_pointer);
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
      chosen.emplace();
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
      for (GSList* item = names; item != nullptr; item = item->next) {
        chosen->emplace_back(static_cast<char*>(item->data));
        g_free(item->data);
      }
      g_slist_free(names);
      if (chosen->empty()) chosen.reset();
    }
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*pending)(std::move(chosen));
    delete pending;
  }

  static void on_message_dialog_response(GtkDialog* dialog, gint response, gpointer pending_pointer) {
    auto* pending = static_cast<std::move_only_function<void(bool)>*>(pending_pointer);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    (*pending)(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    delete pending;
  }

  const std::thread::id main_thread_;
  BackendEvents* events_ = nullptr;
  bool shutting_down_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
  std::mutex queue_mutex_;
  std::deque<std::move_only_function<void()>> queue_;
  guint idle_source_ = 0;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  std::map<std::string, std::unique_ptr<View>> views_;
  std::map<std::string, WebKitWebContext*> contexts_;
};

}  // namespace
}  // namespace zelqa::shell::gtk

extern "C" __attribute__((visibility("default"))) zelqa::shell::Backend* zelqa_shell_create_gtk_backend(
    std::string* error) {
  if (!gtk_init_check(nullptr, nullptr)) {
    if (error != nullptr) *error = "unable to open a display for the window shell";
    return nullptr;
  }
  return new zelqa::shell::gtk::GtkBackend();
}
